#pragma once
// Real MCP servers for the tests: the reference servers pinned in tests/node and our own
// misbehaving one, started with node; plus a loop runner with bounded waits.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "mcp/client/mcp_types.hpp"
#include "mcp/client/server_connection.hpp"
#include "support/processes.hpp"
#include "support/program_process.hpp"
#include "support/run_to_completion.hpp"

namespace corvane::testing {

inline std::string node_dir() { return std::string(CORVANE_SOURCE_DIR) + "/tests/node"; }

// The entry file of a pinned reference server; fails the test when `npm ci` has not run.
inline std::string reference_server(const std::string& package) {
  std::string entry =
      node_dir() + "/node_modules/@modelcontextprotocol/" + package + "/dist/index.js";
  if (!std::filesystem::exists(entry))
    ADD_FAILURE() << entry << " is missing: run `npm ci` in tests/node (scripts/test.sh does)";
  return entry;
}

inline Json node_entry(const std::string& script, std::vector<std::string> args = {},
                       Json env = Json::object()) {
  Json a = Json::array({script});
  for (auto& s : args) a.push_back(s);
  return {{"command", "node"}, {"args", a}, {"env", env}};
}

inline Json misbehaving_entry(std::vector<std::string> flags = {}) {
  return node_entry(node_dir() + "/misbehaving_server.js", std::move(flags));
}

inline std::string node_program() {
  const char* path = std::getenv("PATH");
  return mcp::resolve_command("node", "node", path ? path : "");
}

// A node test server that listens on 127.0.0.1 and says so ("listening on port N" on its error
// output); its standard output is dropped. Ended (SIGKILL) with the object.
class NodeHttpServer {
 public:
  // `args` after "node"; `env`: "K=V" texts added to the test's environment.
  explicit NodeHttpServer(std::vector<std::string> args, std::vector<std::string> env = {})
      : process_("/bin/sh", command(std::move(args), std::move(env))) {
    auto line = process_.wait_for_line(std::regex("listening on port (\\d+)"));
    if (!line) throw std::runtime_error("the test server did not start: " + process_.output());
    port_ = static_cast<std::uint16_t>(std::stoi((*line)[1]));
  }

  std::uint16_t port() const { return port_; }
  std::string url(bool tls = false, const std::string& path = "/mcp") const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  ProgramProcess& process() { return process_; }

  // The lines matching `pattern` the server has written so far.
  std::vector<std::string> lines(const std::string& pattern) {
    static const std::regex any(".*");
    while (auto l = process_.wait_for_line(any, std::chrono::milliseconds(5)))
      said_.push_back((*l)[0]);
    std::regex re(pattern);
    std::vector<std::string> out;
    std::copy_if(said_.begin(), said_.end(), std::back_inserter(out),
                 [&](const std::string& l) { return std::regex_search(l, re); });
    return out;
  }
  std::size_t said(const std::string& pattern) { return lines(pattern).size(); }

 private:
  static std::vector<std::string> command(std::vector<std::string> args,
                                          std::vector<std::string> env) {
    std::vector<std::string> out = {"-c", "exec \"$@\" >/dev/null", "sh", "/usr/bin/env"};
    for (auto& e : env) out.push_back(std::move(e));
    out.push_back(node_program());
    for (auto& a : args) out.push_back(std::move(a));
    return out;
  }

  ProgramProcess process_;
  std::uint16_t port_ = 0;
  std::vector<std::string> said_;
};

// server-everything over Streamable HTTP. It would listen on every interface; the preloaded
// loopback_only.cjs keeps it on 127.0.0.1.
inline std::vector<std::string> everything_http_args() {
  return {"--require", node_dir() + "/loopback_only.cjs", reference_server("server-everything"),
          "streamableHttp"};
}

inline mcp::ServerLaunch launch_of(const std::string& id, const Json& entry) {
  return mcp::server_launch_from_entry(id, entry);
}

// Runs `task` on `io` on this thread until it completes; fails after `limit`. Kept as a short
// name for these tests; the runner is the shared one.
template <typename T>
T run_on(asio::io_context& io, Task<T> task,
         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return testing::run_to_completion(io, std::move(task), limit);
}

// Runs the loop until `pred` holds or `limit` passes; returns whether it holds.
template <typename Pred>
bool run_until(asio::io_context& io, Pred pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  LoopScope scope(io.get_executor());
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// The text of the first content block of a tool result.
inline std::string first_text(const Json& result) {
  return result.at("content").at(0).at("text").get<std::string>();
}

}  // namespace corvane::testing
