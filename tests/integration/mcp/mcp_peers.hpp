#pragma once
// Real MCP servers for the tests: the reference servers pinned in tests/node and our own
// misbehaving one, started with node; plus a loop runner with bounded waits.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "mcp/client/mcp_types.hpp"
#include "support/processes.hpp"
#include "support/run_to_completion.hpp"

namespace corvane::testing {

inline std::string node_dir() { return std::string(CORVANE_SOURCE_DIR) + "/tests/node"; }

// The entry file of a pinned reference server; fails the test when `npm ci` has not run.
inline std::string reference_server(const std::string& package) {
  std::string entry = node_dir() + "/node_modules/@modelcontextprotocol/" + package + "/dist/index.js";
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

inline mcp::ServerLaunch launch_of(const std::string& id, const Json& entry) {
  return mcp::server_launch_from_entry(id, entry);
}

// Runs `task` on `io` on this thread until it completes; fails after `limit`. Kept as a short
// name for these tests; the runner is the shared one.
template <typename T>
T run_on(asio::io_context& io, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return testing::run_to_completion(io, std::move(task), limit);
}

// Runs the loop until `pred` holds or `limit` passes; returns whether it holds.
template <typename Pred>
bool run_until(asio::io_context& io, Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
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
