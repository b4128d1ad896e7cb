#include "core/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/exit_deadline.hpp"
#include "core/logging.hpp"
#include "core/run_on.hpp"
#include "support/log_capture.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Loop, CurrentExecutorIsTheLoopOfTheThread) {
  EXPECT_FALSE(current_executor().has_value());
  asio::io_context io;
  bool seen = false;
  asio::post(io, [&] { seen = current_executor().has_value(); });
  run_loop(io);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(current_executor().has_value());
}

TEST(Loop, TaskGroupCancelsAndJoins) {
  asio::io_context io;
  TaskGroup group;
  int cancelled = 0;
  for (int i = 0; i < 3; ++i) {
    group.spawn(io.get_executor(), [&]() -> Task<> {
      try {
        co_await sleep_for(1h);
      } catch (const boost::system::system_error&) {
        ++cancelled;
        throw;
      }
    }());
  }
  bool joined = false;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        co_await sleep_for(1ms);
        group.cancel_all();
        co_await group.join();
        joined = true;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(cancelled, 3);
  EXPECT_TRUE(joined);
  EXPECT_EQ(group.size(), 0u);
}

// An operation that completes inside its own cancellation, as some do: the task ends while
// cancel_all is still emitting to it.
template <class Token>
auto wait_until_cancelled(Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        slot.assign([held](asio::cancellation_type) {
          auto h = std::move(*held);
          std::move(h)(boost::system::error_code(asio::error::operation_aborted));
        });
      },
      token);
}

// Task bodies as functions rather than capturing lambdas: a coroutine lambda's captures live in
// the closure, a temporary gone once the task is spawned.
Task<> sleep_until_cancelled(int& cancelled, bool rethrow) {
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
    ++cancelled;
    if (rethrow) throw;
  }
}

Task<> end_inside_cancellation(int& ended) {
  boost::system::error_code ec;
  co_await wait_until_cancelled(asio::redirect_error(asio::use_awaitable, ec));
  ++ended;
}

TEST(Loop, TaskGroupSurvivesTasksThatEndInsideTheirCancellation) {
  asio::io_context io;
  TaskGroup group;
  int ended = 0;
  for (int i = 0; i < 3; ++i) {
    group.spawn(io.get_executor(), end_inside_cancellation(ended));
  }
  bool joined = false;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        co_await sleep_for(1ms);
        EXPECT_EQ(group.size(), 3u);
        group.cancel_all();
        EXPECT_EQ(ended, 3);
        EXPECT_EQ(group.size(), 0u);
        co_await group.join();
        joined = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(joined);
}

// The group goes (off the loop, as an owner's destructor may run) while its tasks still wait:
// they are cancelled once the loop runs again, and their entries live until then. Under
// AddressSanitizer a freed entry fails this; tasks that end inside the cancellation are covered.
TEST(Loop, TaskGroupDestroyedWhileTasksRunCancelsThemLater) {
  asio::io_context io;
  int cancelled = 0, ended_inline = 0;
  {
    TaskGroup group;
    for (int i = 0; i < 2; ++i) {
      group.spawn(io.get_executor(), sleep_until_cancelled(cancelled, false));
      group.spawn(io.get_executor(), end_inside_cancellation(ended_inline));
    }
    io.run_for(10ms);  // every task now waits
    io.restart();
  }
  io.run();
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(ended_inline, 2);
}

TEST(Loop, AsyncMutexSerialisesInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> Task<> {
          auto g = co_await m.lock();
          order.push_back(i);
          co_await sleep_for(1ms);
          order.push_back(i);
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3}));
  EXPECT_FALSE(m.locked());
}

TEST(Loop, FinishLetsTheLoopRunOutOfWorkAndStopsWhatOutlastsTheLimit) {
  {
    LoopThread thread("finish-test");
    bool done = false;
    asio::steady_timer timer(thread.executor(), std::chrono::milliseconds(50));
    timer.async_wait([&](boost::system::error_code) { done = true; });
    EXPECT_TRUE(thread.finish(std::chrono::seconds(10)));
    EXPECT_TRUE(done) << "the pending wait ran before the loop ended";
  }
  {
    LoopThread thread("finish-test");
    asio::steady_timer timer(thread.executor(), std::chrono::hours(1));
    timer.async_wait([](boost::system::error_code) {});
    EXPECT_FALSE(thread.finish(std::chrono::milliseconds(100)));
  }
}

TEST(Loop, WorkOnAnotherExecutorOutlivesItsCancelledCaller) {
  // The caller is cancelled while the work runs and the work ends afterwards: the work runs
  // to its end and the caller resumes with its result (with Asio's own co_spawn, the worker
  // thread threw and the process ended).
  asio::io_context io;
  asio::thread_pool pool(2);  // one thread runs the work, the other takes the cancellation
  std::promise<void> started, release;
  auto released = release.get_future();
  bool work_done = false;
  int got = 0;
  std::exception_ptr seen;
  bool caller_done = false;
  auto caller = [&]() -> Task<> {
    auto work = [&] {
      started.set_value();
      released.wait();
      work_done = true;
      return 7;
    };
    got = co_await run_on(pool.get_executor(), work);
  };
  asio::cancellation_signal cancel;
  asio::co_spawn(io, caller(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   seen = e;
                   caller_done = true;
                 }));
  io.poll();
  started.get_future().wait();
  cancel.emit(asio::cancellation_type::terminal);
  std::promise<void> behind_the_cancellation;
  asio::post(pool, [&] { behind_the_cancellation.set_value(); });
  behind_the_cancellation.get_future().wait();
  release.set_value();
  while (!caller_done) io.run_one_for(std::chrono::seconds(5));
  EXPECT_TRUE(work_done);
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(seen);
  pool.join();
}

// A loop whose task ignores the stop, or a thread stuck outside any loop, still ends the process
// at the bound, with the status given and a line that says why; not before it.
TEST(EndProcessAfter, EndsAProcessStuckPastTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        end_process_after(300ms, 0, "test");
        std::this_thread::sleep_for(200ms);
        std::fprintf(stderr, "still running\n");
        for (;;) std::this_thread::sleep_for(1h);
      },
      ::testing::ExitedWithCode(0),
      "still running\n.*Still stopping 0.3 s after the stop request; ending the "
      "process now");
  EXPECT_EXIT(
      {
        end_process_after(50ms, 3, "test");
        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        run_loop(io);
      },
      ::testing::ExitedWithCode(3), "Still stopping 0.05 s");
}

TEST(Error, TextCarriesMessageAndTraceOfTheRaisePoint) {
  try {
    throw Error("boom");
  } catch (const std::exception& e) {
    auto text = error_text(e);
    EXPECT_EQ(text.rfind("boom\n\nStacktrace:\n", 0), 0u);
    EXPECT_GT(text.size(), std::string("boom\n\nStacktrace:\n").size());
    EXPECT_EQ(log_text(e).rfind("boom\nStacktrace:\n", 0), 0u);
  }
}

TEST(Error, OneCancellationTestAndTheTextsOfACaughtFailure) {
  const auto aborted =
      std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  const auto refused =
      std::make_exception_ptr(boost::system::system_error(asio::error::connection_refused));
  const auto raised = std::make_exception_ptr(Error("boom"));
  const auto unknown = std::make_exception_ptr(42);
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool cancellation;
    std::string text;
  };
  const Case cases[] = {
      {"none", nullptr, false, ""},
      {"cancellation", aborted, true,
       boost::system::system_error(asio::error::operation_aborted).what()},
      {"I/O error", refused, false,
       boost::system::system_error(asio::error::connection_refused).what()},
      {"request failure", raised, false, "boom"},
      {"not a std::exception", unknown, false, "Unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_cancellation(c.failure), c.cancellation);
    EXPECT_EQ(failure_text(c.failure), c.text);
  }
  EXPECT_TRUE(is_cancellation(boost::system::error_code(asio::error::operation_aborted)));
  EXPECT_FALSE(is_cancellation(boost::system::error_code(asio::error::connection_refused)));
  EXPECT_FALSE(is_cancellation(boost::system::error_code()));
  EXPECT_EQ(failure_log_text(raised).rfind("boom\nStacktrace:\n", 0), 0u);
  EXPECT_EQ(failure_error_text(raised).rfind("boom\n\nStacktrace:\n", 0), 0u);
  EXPECT_EQ(failure_log_text(unknown), "Unknown error");
}

TEST(Error, ATaskFailureIsLoggedOnceAndACancellationNotAtAll) {
  testing::LogCapture capture("task-failure-test");
  auto logger = log::get("task-failure-test");
  log_task_failure(logger, "Task failed: ", nullptr);
  log_task_failure(
      logger, "Task failed: ",
      std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
  log_task_failure(
      logger, "Task failed: ",
      std::make_exception_ptr(boost::system::system_error(asio::error::connection_refused)));
  log_task_failure(logger, "Task failed: ", std::make_exception_ptr(Error("boom")));
  // The traced line is written by a worker; wait for it before looking at all of them.
  finish_traced_errors(10s);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string("Task failed: ") +
                          boost::system::system_error(asio::error::connection_refused).what());
  EXPECT_EQ(lines[1].rfind("Task failed: boom\nStacktrace:\n", 0), 0u) << lines[1];
}

TEST(Loop, CancelRequestedAnswersForTheAwaitingTask) {
  asio::io_context io;
  asio::cancellation_signal stop;
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        // Waits that report cancellation as a value, as a clean-up does.
        co_await asio::this_coro::throw_if_cancelled(false);
        // (No co_await inside a conditional operator: GCC 12 mishandles it in coroutines.)
        bool asked = co_await cancel_requested();
        seen.push_back(asked ? "asked" : "not asked");
        asio::steady_timer timer(io, 1h);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        asked = co_await cancel_requested();
        seen.push_back(asked ? "asked" : "not asked");
        try {
          co_await throw_if_cancel_requested();
        } catch (const std::exception& e) {
          seen.push_back(is_cancellation(e) ? "thrown" : "failed");
        }
      },
      asio::bind_cancellation_slot(stop.slot(), asio::detached));
  io.poll();
  stop.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(seen, (std::vector<std::string>{"not asked", "asked", "thrown"}));
}

}  // namespace
}  // namespace corvane
