#include "edge/callback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace corvane {
namespace {

TEST(InvokeCallback, PlainAtOnceAsyncAsATaskOfItsOwn) {
  std::vector<std::string> seen;
  invoke_callback<int>(Callback<int>{}, 1);  // absent: nothing
  invoke_callback<int>(
      std::function<void(int)>([&](int v) { seen.push_back("plain " + std::to_string(v)); }), 2);
  EXPECT_EQ(seen, std::vector<std::string>{"plain 2"});

  asio::io_context io;
  asio::post(io, [&] {
    {
      // The callable is gone before the task runs: the task must own its copy.
      std::function<Task<>(int)> async = [&, tag = std::string("async")](int v) -> Task<> {
        seen.push_back(tag + " " + std::to_string(v));
        co_return;
      };
      invoke_callback<int>(async, 3);
    }
    seen.push_back("returned");
  });
  run_loop(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"plain 2", "returned", "async 3"}));
}

TEST(InvokeCallback, AsyncWithoutALoopIsAnError) {
  std::function<Task<>(int)> async = [](int) -> Task<> { co_return; };
  EXPECT_THROW(invoke_callback<int>(async, 1), Error);
}

}  // namespace
}  // namespace corvane
