#include "core/worker_pools.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace corvane {
namespace {

struct PoolShape {
  const char* name;  // thread names are "{name}_{i}"
  int threads;
};

constexpr std::size_t kPools = 7;
constexpr std::array<PoolShape, kPools> kShapes{{
    {"blocking", 2},
    {"thread_join", 1},
    {"scan", 2},  // more walks at once would only compete for the disk
    {"sync", 2},
    {"hash_worker", 4},
    {"watch_walk", 1},
    {"trace_writer", 1},
}};

// One started pool. Its threads hold it, so one left busy at the join ends when its job does.
struct Pool {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      io.get_executor()};
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

struct Pools {
  std::mutex mutex;
  std::array<std::shared_ptr<Pool>, kPools> started;
};

Pools& pools() {
  static auto* p = new Pools;  // never destroyed: see the header
  return *p;
}

std::shared_ptr<Pool> start_pool(const PoolShape& shape) {
  auto pool = std::make_shared<Pool>();
  pool->running = static_cast<std::size_t>(shape.threads);
  for (int i = 0; i < shape.threads; ++i) {
    std::thread([pool, name = fmt::format("{}_{}", shape.name, i)] {
#if defined(__linux__)
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
      pool->io.run();
      std::lock_guard lock(pool->mutex);
      --pool->running;
      pool->ended.notify_all();
    }).detach();
  }
  return pool;
}

}  // namespace

Executor worker_executor(WorkerPool which) {
  const auto index = static_cast<std::size_t>(which);
  auto& p = pools();
  std::lock_guard lock(p.mutex);
  auto& pool = p.started[index];
  if (!pool) pool = start_pool(kShapes[index]);
  return pool->io.get_executor();
}

bool join_worker_pools(std::chrono::milliseconds limit) {
  std::array<std::shared_ptr<Pool>, kPools> ending;
  {
    auto& p = pools();
    std::lock_guard lock(p.mutex);
    ending = std::exchange(p.started, {});
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all_ended = true;
  for (auto& pool : ending) {
    if (!pool) continue;
    pool->guard.reset();
    std::unique_lock lock(pool->mutex);
    if (!pool->ended.wait_until(lock, deadline, [&] { return pool->running == 0; })) {
      all_ended = false;
      // What has not started yet never will; what runs finishes on its thread.
      pool->io.stop();
    }
  }
  return all_ended;
}

std::size_t worker_threads(WorkerPool which) {
  auto& p = pools();
  std::lock_guard lock(p.mutex);
  const auto& pool = p.started[static_cast<std::size_t>(which)];
  if (!pool) return 0;
  std::lock_guard pool_lock(pool->mutex);
  return pool->running;
}

}  // namespace corvane
