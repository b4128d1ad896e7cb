#include "handlers/blocking.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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
  asio::io_context io;
  auto value = std::make_shared<int>(42);
  int result = 0;
  asio::co_spawn(io, call_owning(value), [&](std::exception_ptr e, int r) {
    ASSERT_FALSE(e);
    result = r;
  });
  io.run();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(value.use_count(), 1);
}

}  // namespace
}  // namespace corvane
