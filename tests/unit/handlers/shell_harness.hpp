#pragma once
// A loop and a recording session for the shell block tests, with bounded waits.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "fakes/fake_session.hpp"
#include "handlers/shell_process.hpp"
#include "support/run_to_completion.hpp"

namespace corvane::testing {

class ShellHarness {
 public:
  asio::io_context io;
  FakeSession session;

  // Work handed to the worker pools keeps `io` busy until its result is back; finish it here,
  // or the worker would touch a destroyed loop. Blocks a test left registered go with it, so
  // they cannot reach the next test through the process-wide registry.
  ~ShellHarness() {
    io.restart();
    io.run_for(std::chrono::seconds(10));
    ShellProcess::reset_registry();
  }

  // Starts a task on the loop.
  void start(Task<> task) { asio::co_spawn(io, std::move(task), asio::detached); }

  // Runs the loop until `done` holds or `limit` passes; returns whether it holds.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.restart();
      if (io.run_one_for(std::chrono::milliseconds(10)) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Runs a task to its end (bounded); nothing when it failed or did not end.
  template <typename T>
  std::optional<T> run(Task<T> task) {
    try {
      return run_to_completion(io, std::move(task), std::chrono::seconds(20));
    } catch (...) {
      return std::nullopt;
    }
  }
  // Whether the task ended (bounded), failed or not.
  bool run(Task<> task) {
    try {
      run_to_completion(io, std::move(task), std::chrono::seconds(20));
    } catch (const TaskTimedOut&) {
      return false;
    } catch (...) {
    }
    return true;
  }

  // Messages of one type for one block.
  std::vector<Json> of(std::string_view type, const std::string& block_id) const {
    std::vector<Json> out;
    for (const auto& m : session.sent)
      if (m["type"] == type && m["payload"]["blockId"] == block_id) out.push_back(m["payload"]);
    return out;
  }
  // The contents of a block's output messages, in order.
  std::vector<std::string> contents(const std::string& block_id) const {
    std::vector<std::string> out;
    for (const auto& p : of("block:sh_msg_result", block_id)) out.push_back(p["content"]);
    return out;
  }
  std::string joined(const std::string& block_id) const {
    std::string s;
    for (const auto& c : contents(block_id)) s += c;
    return s;
  }
  std::optional<int> return_code(const std::string& block_id) const {
    auto d = of("block:sh_done", block_id);
    if (d.empty()) return std::nullopt;
    return d.back()["return_code"].get<int>();
  }
  bool done(const std::string& block_id) const { return return_code(block_id).has_value(); }
  // Waits for the block's done message.
  bool wait_done(const std::string& block_id) {
    return run_until([&] { return done(block_id); });
  }
};

}  // namespace corvane::testing
