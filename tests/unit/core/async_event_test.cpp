#include "core/async_event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(AsyncEvent, EveryWaiterGoesOnOnceSetAndLaterWaitsDoNotWait) {
  asio::io_context io;
  AsyncEvent event;
  std::vector<int> woke;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [&, i]() -> Task<> {
          co_await event.wait();
          woke.push_back(i);
        },
        asio::detached);
  io.poll();
  EXPECT_TRUE(woke.empty());
  EXPECT_FALSE(event.is_set());
  event.set();
  event.set();
  io.poll();
  EXPECT_EQ(woke, (std::vector<int>{0, 1, 2}));
  std::optional<bool> later;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        co_await event.wait();
        later = co_await event.wait_for(1h);
      },
      asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(later, true);
}

TEST(AsyncEvent, WaitForAnswersWhetherTheEventCameBeforeTheLimit) {
  asio::io_context io;
  AsyncEvent never, soon;
  std::optional<bool> timed_out, in_time;
  asio::co_spawn(
      io, [&]() -> Task<> { timed_out = co_await never.wait_for(10ms); }, asio::detached);
  asio::co_spawn(
      io, [&]() -> Task<> { in_time = co_await soon.wait_for(1h); }, asio::detached);
  asio::post(io, [&] { soon.set(); });
  io.run_for(10s);
  EXPECT_EQ(timed_out, false);
  EXPECT_EQ(in_time, true);
}

TEST(AsyncEvent, ACancelledWaiterThrowsAndTheOthersStillWait) {
  asio::io_context io;
  AsyncEvent event;
  asio::cancellation_signal cancel_wait, cancel_wait_for;
  std::vector<std::string> outcome;
  auto waiter = [&](std::string name, bool limited) -> Task<> {
    try {
      if (limited)
        co_await event.wait_for(1h);
      else
        co_await event.wait();
      outcome.push_back(name + " woke");
    } catch (const std::exception& e) {
      outcome.push_back(name + (is_cancellation(e) ? " cancelled" : " failed"));
    }
  };
  asio::co_spawn(io, waiter("a", false),
                 asio::bind_cancellation_slot(cancel_wait.slot(), asio::detached));
  asio::co_spawn(io, waiter("b", true),
                 asio::bind_cancellation_slot(cancel_wait_for.slot(), asio::detached));
  asio::co_spawn(io, waiter("c", false), asio::detached);
  io.poll();
  cancel_wait.emit(asio::cancellation_type::terminal);
  cancel_wait_for.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(outcome, (std::vector<std::string>{"a cancelled", "b cancelled"}));
  event.set();
  io.poll();
  EXPECT_EQ(outcome, (std::vector<std::string>{"a cancelled", "b cancelled", "c woke"}));
}

TEST(AsyncEvent, AResetEventWaitsAgainAndDoesNotTakeBackAWakeUpGiven) {
  asio::io_context io;
  AsyncEvent wake;
  std::vector<std::string> seen;
  // A writer's shape: each round re-arms the event, then waits for the next set.
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        for (int round = 0; round < 2; ++round) {
          wake.reset();
          co_await wake.wait();
          seen.push_back("woke " + std::to_string(round));
        }
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(seen.empty());
  // Set and reset again before the waiter has run: the wake-up given still counts.
  wake.set();
  wake.reset();
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"woke 0"}));
  EXPECT_FALSE(wake.is_set());
  io.poll();
  EXPECT_EQ(seen.size(), 1u) << "went on without a new set";
  wake.set();
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"woke 0", "woke 1"}));
  // A later wait on an event that stays set completes at once.
  std::optional<bool> later;
  asio::co_spawn(
      io, [&]() -> Task<> { later = co_await wake.wait_for(1h); }, asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(later, true);
}

}  // namespace
}  // namespace corvane
