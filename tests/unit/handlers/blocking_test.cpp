#include "handlers/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "support/run_to_completion.hpp"

namespace corvane {
namespace {

Task<int> call_owning(std::shared_ptr<int> value) {
  // The callable owns a reference: it must be released exactly once.
  // Named, as every callable handed to a co_await'ed call must be (GCC 12).
  auto caller = std::this_thread::get_id();
  auto read = [value, caller] {
    EXPECT_NE(std::this_thread::get_id(), caller) << "ran on the loop's thread";
    return *value;
  };
  int seen = co_await run_blocking(std::move(read));
  co_return seen;
}

TEST(RunBlocking, RunsOnAWorkerAndReleasesWhatTheCallableOwnsOnce) {
  auto value = std::make_shared<int>(42);
  EXPECT_EQ(testing::run_to_completion(call_owning(value)), 42);
  // The worker lets go of its copy just after it has handed the result over.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (value.use_count() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
}  // namespace corvane
