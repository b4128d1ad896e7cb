#pragma once
// Stopping a process tree by escalating signals (SIGINT or SIGTERM first, SIGKILL last), each
// step waiting for the tree to end before the next. The one escalation of the shell runner and
// the MCP client; each brings its own idea of "ended" (its child reaped, or nothing of the tree
// left running). Runs on the loop of the coroutine that awaits it and never blocks it.

#include <chrono>
#include <functional>
#include <span>

#include "core/loop.hpp"
#include "platform/process_tree.hpp"

namespace corvane::platform {

struct StopSteps {
  using Duration = std::chrono::steady_clock::duration;
  // True once the tree counts as ended, false when `limit` passed first.
  std::function<Task<bool>(Duration limit)> ended;
  // How long each signal is given.
  Duration wait{};
  // Called before each signal is sent (a log line); may be empty.
  std::function<void(int sig)> before_signal;
  // Non-zero: the last signal is sent again at this period while the tree lives, until `wait`
  // passed, so that what forks while it is being killed is caught by the next round.
  Duration repeat_last{};
};

// Marks the tree as being stopped, then sends the signals in turn until it ends. True when it
// ended within the last signal's wait.
Task<bool> stop_tree(ProcessTree& tree, std::span<const int> signals, StopSteps steps);

// An `ended` for trees whose root is no longer ours to wait for: nothing of the tree runs any
// more, looked at every `poll`.
std::function<Task<bool>(StopSteps::Duration)> tree_gone(ProcessTree& tree,
                                                         StopSteps::Duration poll);

}  // namespace corvane::platform
