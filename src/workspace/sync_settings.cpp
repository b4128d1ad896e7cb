#include "workspace/sync_settings.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cctype>
#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "workspace/sync_registry.hpp"

namespace corvane {
namespace {

std::int64_t whole_number(const char* name, const std::optional<std::string>& raw,
                          std::int64_t fallback) {
  if (!raw) return fallback;
  // As a whole-number parse of the text: surrounding blanks and a sign are accepted.
  std::string text = trim(*raw);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (text.empty() || ec != std::errc() || ptr != end || begin == end)
    throw Error(fmt::format("{} must be a whole number, got '{}'", name, *raw));
  return value;
}

// A pool of named threads; the threads hold it, so a released pool ends when its jobs do.
struct HashPool {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      io.get_executor()};
  std::vector<std::thread> threads;
};

std::mutex pool_mutex;
std::shared_ptr<HashPool> pool;

}  // namespace

SyncLimits parse_sync_limits(const std::function<std::optional<std::string>(const char*)>& getenv) {
  SyncLimits out;
  out.MAX_SYNC_BYTES = whole_number("CORVANE_EDGE_MAX_SYNC_BYTES",
                                    getenv("CORVANE_EDGE_MAX_SYNC_BYTES"), out.MAX_SYNC_BYTES);
  out.MAX_SYNC_FILES = whole_number("CORVANE_EDGE_MAX_SYNC_FILES",
                                    getenv("CORVANE_EDGE_MAX_SYNC_FILES"), out.MAX_SYNC_FILES);
  return out;
}

void init_workspace_sync() {
  auto& registry = sync_registry();
  registry.limits();
  registry.managers_observable();
}

Executor hash_pool_executor() {
  std::lock_guard lock(pool_mutex);
  if (!pool) {
    pool = std::make_shared<HashPool>();
    for (int i = 0; i < 4; ++i) {
      pool->threads.emplace_back([p = pool, i] {
        pthread_setname_np(pthread_self(), fmt::format("hash_worker_{}", i).c_str());
        p->io.run();
      });
    }
  }
  return pool->io.get_executor();
}

void release_hash_pool() {
  std::shared_ptr<HashPool> old;
  {
    std::lock_guard lock(pool_mutex);
    old = std::exchange(pool, nullptr);
  }
  if (!old) return;
  old->guard.reset();
  old->io.stop();
  for (auto& t : old->threads) t.detach();
}

Executor sync_worker_executor() {
  static asio::thread_pool workers(2);
  return workers.get_executor();
}

}  // namespace corvane
