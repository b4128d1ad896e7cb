#pragma once
// A one-shot event for the coroutines of one loop: `set` once, and every waiter, present or
// later, goes on. Waiting honours the waiter's cancellation. `reset` re-arms it, for a wake-up
// that is waited for again and again (a writer waiting for its queue to fill).
//
// Owned by whoever shares it between the setter and the waiters; it must outlive its waiters
// (hold it in a shared_ptr when a waiter may outlast the owner's scope). Not thread-safe: the
// setter and the waiters run on one loop.

#include <chrono>
#include <list>
#include <memory>

#include "core/loop.hpp"

namespace corvane {

class AsyncEvent {
 public:
  AsyncEvent() = default;
  AsyncEvent(const AsyncEvent&) = delete;
  AsyncEvent& operator=(const AsyncEvent&) = delete;

  // Wakes every waiter; later waits complete at once. Setting again does nothing.
  void set();
  bool is_set() const { return set_; }
  // Makes later waits wait again. Waiters woken by an earlier `set` still go on.
  void reset() { set_ = false; }

  // Completes once the event is set; throws operation_aborted when the waiter is cancelled first.
  Task<> wait();
  // As `wait`, giving up after `limit`: true when the event was set, false when time ran out.
  Task<bool> wait_for(std::chrono::steady_clock::duration limit);

 private:
  Task<bool> wait_until(std::chrono::steady_clock::time_point deadline);

  struct Waiter {
    Waiter(const Executor& ex, std::chrono::steady_clock::time_point deadline)
        : timer(ex, deadline) {}
    asio::steady_timer timer;
    bool woken = false;  // by `set`, as opposed to the deadline or a cancellation
  };

  bool set_ = false;
  // One timer per waiter, on the waiter's executor; `set` cancels them all.
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace corvane
