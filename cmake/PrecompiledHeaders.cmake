# Precompiled headers for the heavy third-party headers that most translation units parse (Asio's
# coroutine core, nlohmann-json, spdlog and fmt, the standard library; for the tests also
# GoogleTest). Each set is compiled once, in a target of its own, and every other target reuses
# it (REUSE_FROM). That needs the same compiler options everywhere and, for clang, no macro
# defined differently: the holders take only the usage requirements that every consumer has too.
# Only third-party headers go in, so a change to our own headers never rebuilds a PCH.
option(CORVANE_PCH "Precompile the heavy third-party headers" ON)

set(CORVANE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <deque> <exception>
  <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <set> <sstream>
  <stdexcept> <string> <string_view> <thread> <unordered_map> <utility> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/redirect_error.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/system/system_error.hpp>
  <nlohmann/json.hpp>
  <fmt/format.h> <spdlog/spdlog.h>)
set(CORVANE_TEST_PCH_HEADERS ${CORVANE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

if(CORVANE_PCH)
  # Some libraries (RE2) add -pthread to the targets that use them; given to every target, it
  # keeps the options alike, which one precompiled header for all needs.
  target_compile_options(corvane_options INTERFACE -pthread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # ccache then hashes the precompiled header instead of failing to preprocess without it.
    target_compile_options(corvane_options INTERFACE -fpch-preprocess)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # A PCH that records its header's time can never be a ccache hit.
    target_compile_options(corvane_options INTERFACE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endif()

# corvane_add_pch(name HEADERS ... DEPS ...): a target that only compiles one precompiled header.
function(corvane_add_pch name)
  cmake_parse_arguments(P "" "" "HEADERS;DEPS" ${ARGN})
  if(NOT CORVANE_PCH)
    return()
  endif()
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Holds a precompiled header; no code.\n")
  add_library(${name} OBJECT ${anchor})
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
endfunction()

# corvane_use_pch(target holder): compiles `target` with the holder's precompiled header.
function(corvane_use_pch target holder)
  if(CORVANE_PCH)
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endif()
endfunction()
