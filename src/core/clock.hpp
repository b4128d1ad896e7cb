#pragma once
// Time as the loops that wait see it. Code with waits in it takes a `Clock` instead of calling
// the steady clock and the loop's timers itself, so that tests move time by hand (a fake clock)
// instead of sleeping.

#include <chrono>
#include <memory>

#include "core/loop.hpp"

namespace corvane {

// Implementations say which loop may use them; the steady one is stateless.
class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits `d` on the awaiting coroutine's loop; throws operation_aborted when cancelled.
  virtual Task<> sleep_for(Duration d) = 0;
};

// The steady clock and the loop's timers. Any thread, any loop.
std::shared_ptr<Clock> real_clock();

}  // namespace corvane
