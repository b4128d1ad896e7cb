#include "fuzz_support.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace corvane::fuzz {

std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator) {
  auto at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

const std::string& prepare_process() {
  static const std::string home = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    if (::chdir(pattern.c_str()) != 0) std::abort();
    ::setenv("HOME", pattern.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (pattern + "/.config").c_str(), 1);
    ::setenv("CORVANE_MCP_CONFIG", (pattern + "/mcp.json").c_str(), 1);
    // Port 1 on loopback refuses at once: a login or a REST call fails fast and reaches nobody.
    ::setenv("CORVANE_API_URL", "http://127.0.0.1:1", 1);
    return pattern;
  }();
  return home;
}

void run_task(asio::io_context& io, Task<> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&done](const std::exception_ptr&) { done = true; });
  LoopScope scope(io.get_executor());
  while (!done) {
    if (io.stopped()) io.restart();
    io.run_one();
  }
  io.restart();
  io.poll();
}

void drain(asio::io_context& io) {
  LoopScope scope(io.get_executor());
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
  while (io.run_one_until(deadline) > 0) {
  }
  if (!io.stopped()) {
    std::fprintf(stderr, "work was left on the loop after its owners stopped\n");
    std::abort();
  }
}

}  // namespace corvane::fuzz
