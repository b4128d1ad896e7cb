add_library(corvane_options INTERFACE)
target_compile_options(corvane_options INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(CORVANE_SANITIZE)
  target_compile_options(corvane_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(corvane_options INTERFACE -fsanitize=address,undefined)
endif()
if(CORVANE_FUZZ)
  # Coverage for libFuzzer in every library; only the fuzz programs link its main. clang 14's
  # function-type check cannot place its data for some of our code ("Cannot represent a
  # difference across sections"); it guards calls through mistyped function pointers, which
  # C++ code makes rarely, so it is left out.
  target_compile_options(corvane_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize=function -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(corvane_options INTERFACE -fsanitize=address,undefined)
endif()
if(CORVANE_TSAN)
  target_compile_options(corvane_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(corvane_options INTERFACE -fsanitize=thread)
endif()

# corvane_module(name SOURCES ... DEPS ...): one static library per module.
function(corvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${M_SOURCES})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC corvane_options ${M_DEPS})
  corvane_use_pch(corvane_${name} corvane_pch)
endfunction()

# corvane_glob_module(name DEPS ...): a module whose sources are the .cpp files of its folder
# (sub-folders are added by the module's own CMakeLists through EXTRA), but for those named in
# EXCLUDE.
function(corvane_glob_module name)
  cmake_parse_arguments(M "" "" "DEPS;EXTRA;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded ${M_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  list(APPEND srcs ${M_EXTRA})
  if(NOT srcs)
    # A module whose parts are still to come: keep it a real library so dependents link alike.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_stub.cpp)
    file(WRITE ${stub} "// placeholder for an empty module\n")
    set(srcs ${stub})
  endif()
  corvane_module(${name} SOURCES ${srcs} DEPS ${M_DEPS})
endfunction()

# Smaller, faster-starting programs: packed relative relocations (far fewer pages to read and
# touch at start), and in optimised builds unused functions and data left out.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" CORVANE_HAVE_PACKED_RELOCS)
if(CORVANE_HAVE_PACKED_RELOCS)
  target_link_options(corvane_options INTERFACE -Wl,-z,pack-relative-relocs)
endif()
if(NOT CORVANE_SANITIZE AND NOT CORVANE_TSAN)
  target_compile_options(corvane_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:-ffunction-sections -fdata-sections>)
  target_link_options(corvane_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:-Wl,--gc-sections>)
endif()
