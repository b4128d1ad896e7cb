#include "platform/stop_tree.hpp"

#include <algorithm>
#include <vector>

namespace corvane::platform {

using Clock = std::chrono::steady_clock;

Task<bool> stop_tree(ProcessTree& tree, std::span<const int> signals, StopSteps steps) {
  // Copied: the caller's list need not outlive the first suspension.
  const std::vector<int> order(signals.begin(), signals.end());
  tree.begin_stop();
  for (std::size_t i = 0; i < order.size(); ++i) {
    const int sig = order[i];
    if (steps.before_signal) steps.before_signal(sig);
    const bool last = i + 1 == order.size();
    if (!last || steps.repeat_last == Clock::duration::zero()) {
      tree.signal(sig);
      if (co_await steps.ended(steps.wait)) co_return true;
      continue;
    }
    const auto deadline = Clock::now() + steps.wait;
    do {
      tree.signal(sig);
      if (co_await steps.ended(std::min(steps.repeat_last, steps.wait))) co_return true;
    } while (Clock::now() < deadline);
  }
  co_return false;
}

namespace {

Task<bool> wait_tree_gone(ProcessTree& tree, Clock::duration limit, Clock::duration poll) {
  const auto deadline = Clock::now() + limit;
  while (tree.alive() && Clock::now() < deadline) co_await sleep_for(poll);
  co_return !tree.alive();
}

}  // namespace

std::function<Task<bool>(StopSteps::Duration)> tree_gone(ProcessTree& tree,
                                                         StopSteps::Duration poll) {
  // Not a coroutine itself: a lambda's captures would not outlive its first suspension.
  return [&tree, poll](StopSteps::Duration limit) { return wait_tree_gone(tree, limit, poll); };
}

}  // namespace corvane::platform
