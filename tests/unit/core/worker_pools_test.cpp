#include "core/worker_pools.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::string thread_name() {
#if defined(__linux__)
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
#else
  return {};
#endif
}

TEST(WorkerPools, StartOnFirstUseAndEndAtTheJoinAndStartAgainAfterIt) {
  ASSERT_TRUE(join_worker_pools(10s));  // whatever an earlier test left
  EXPECT_EQ(worker_threads(WorkerPool::hash), 0u);
  std::promise<std::pair<std::thread::id, std::string>> ran;
  asio::post(worker_executor(WorkerPool::hash), [&] {
    ran.set_value({std::this_thread::get_id(), thread_name()});
  });
  auto [id, name] = ran.get_future().get();
  EXPECT_NE(id, std::this_thread::get_id());
#if defined(__linux__)
  EXPECT_EQ(name.rfind("hash_worker_", 0), 0u) << name;
#endif
  EXPECT_EQ(worker_threads(WorkerPool::hash), 4u);
  EXPECT_EQ(worker_threads(WorkerPool::scan), 0u) << "started without being used";

  EXPECT_TRUE(join_worker_pools(10s));
  EXPECT_EQ(worker_threads(WorkerPool::hash), 0u);
  std::promise<void> again;
  asio::post(worker_executor(WorkerPool::hash), [&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(join_worker_pools(10s));
}

TEST(WorkerPools, TheJoinLetsQueuedWorkFinishAndLeavesWorkThatOverrunsItsLimit) {
  // Queued before the join: it still runs.
  std::atomic<int> done{0};
  auto ex = worker_executor(WorkerPool::blocking);
  for (int i = 0; i < 8; ++i) asio::post(ex, [&] { ++done; });
  EXPECT_TRUE(join_worker_pools(10s));
  EXPECT_EQ(done.load(), 8);

  // A job that outlasts the limit is not cut off: the join gives up on it, and it finishes.
  std::promise<void> release;
  std::promise<void> started, finished;
  asio::post(worker_executor(WorkerPool::sync), [&] {
    started.set_value();
    release.get_future().wait();
    finished.set_value();
  });
  started.get_future().wait();
  EXPECT_FALSE(join_worker_pools(50ms));
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace corvane
