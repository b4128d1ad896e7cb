#pragma once
// Polls a condition that another thread makes true: for tests that watch a server or an edge
// running on threads of their own.

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::testing {

// Whether `pred` held before `limit` passed (polled every 10 ms).
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvane::testing
