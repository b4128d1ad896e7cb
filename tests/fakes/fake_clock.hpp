#pragma once
// A clock that moves only when the test moves it: a sleeper goes on once `advance` has carried
// the time past its deadline (on its own loop, when that loop runs next). Owned by the test; used
// from the one loop its sleepers run on.

#include <cstddef>
#include <map>
#include <memory>

#include "core/async_event.hpp"
#include "core/clock.hpp"

namespace corvane::testing {

class FakeClock : public Clock {
 public:
  TimePoint now() const override { return now_; }
  Task<> sleep_for(Duration d) override;

  // Moves the time on, waking every sleeper whose deadline it reaches.
  void advance(Duration d);
  // The sleepers waiting now.
  std::size_t sleepers() const { return sleepers_.size(); }
  // How many sleeps began so far (a loop that sleeps again has finished its round).
  std::size_t sleeps_begun() const { return sleeps_begun_; }

 private:
  TimePoint now_{std::chrono::hours(1)};
  std::multimap<TimePoint, std::shared_ptr<AsyncEvent>> sleepers_;
  std::size_t sleeps_begun_ = 0;
};

}  // namespace corvane::testing
