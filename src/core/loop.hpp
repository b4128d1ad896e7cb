#pragma once
// Event-loop utilities shared by every module.
// - Each thread that runs a loop announces it (`LoopScope`), so code can find the loop of the
//   thread it runs on (`current_executor`), e.g. to start subscriber tasks there.
// - `LoopThread` is a thread with its own io_context.
// - `TaskGroup` owns coroutine tasks and ends them by cancellation.
// - `AsyncMutex` serialises coroutines of one loop without blocking it.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace corvane {

class AsyncEvent;
namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <typename T = void>
using Task = asio::awaitable<T>;

// The executor of the loop that the calling thread runs, if any.
std::optional<Executor> current_executor();

// Marks the calling thread as running `ex` for as long as the scope lives (nests).
class LoopScope {
 public:
  explicit LoopScope(Executor ex);
  ~LoopScope();
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  std::optional<Executor> previous_;
};

// Runs `io` on the calling thread (announced through a LoopScope) until it runs out of work.
void run_loop(asio::io_context& io);

// A thread with its own loop. Owned by whoever starts it; `stop` and `join` from another thread.
class LoopThread {
 public:
  explicit LoopThread(std::string name = {});
  ~LoopThread();  // stops and joins
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  asio::io_context& context() { return io_; }
  Executor executor() { return io_.get_executor(); }
  void stop();
  void join();
  // Lets the loop run out of work (children being ended, last writes), stops it when `limit`
  // passes first, and joins. False when it had to be stopped. Not from the loop's own thread.
  bool finish(std::chrono::steady_clock::duration limit);
  bool joinable() const { return thread_.joinable(); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::mutex ended_mutex_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
  std::thread thread_;
};

// Owns coroutine tasks on one loop; every member is used from that loop only.
// Destroying the group cancels what still runs.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(Executor ex, Task<> task);
  // Emits terminal cancellation to every running task; they end at their next await.
  void cancel_all();
  // Completes once no task of the group runs.
  Task<> join();
  std::size_t size() const {
    return std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.ended; });
  }

 private:
  struct Entry {
    asio::cancellation_signal signal;
    bool ended = false;
  };
  void wake_joiners_if_empty();

  std::list<Entry> entries_;
  int emitting_ = 0;
  std::shared_ptr<AsyncEvent> idle_;  // set when no task runs; re-armed by each join
  // Outlives the group while its tasks run: a task's cancellation handler lives in its entry's
  // signal, so the entries of tasks still running when the group goes are kept here until each
  // task has ended.
  struct Shared {
    bool alive = true;
    bool orphaned = false;  // the group is gone; `orphans` holds the entries
    std::list<Entry> orphans;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Whether a failure is the cancellation of the task that met it (its owner or loop ending it),
// which callers pass on instead of reporting.
bool is_cancellation(const std::exception& e);
bool is_cancellation(const std::exception_ptr& ep);
bool is_cancellation(const boost::system::error_code& ec);

// Whether the awaiting task has been asked to end, also when its waits report that as a value
// or it has turned off throwing on cancellation.
Task<bool> cancel_requested();
// Throws operation_aborted when the awaiting task has been asked to end.
Task<> throw_if_cancel_requested();

// Spawns a task that nothing owns; failures are logged under `logger_name`.
void spawn_detached(Executor ex, Task<> task, const char* logger_name = "corvane-edge");

// Waits `d` on the current coroutine's executor; throws on cancellation.
Task<> sleep_for(std::chrono::steady_clock::duration d);

// Mutual exclusion between coroutines of one loop, in arrival order. Not thread-safe.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_) m_->unlock();
    }

   private:
    AsyncMutex* m_;
  };

  Task<Guard> lock();
  bool locked() const { return locked_; }

 private:
  void unlock();
  bool locked_ = false;
  std::deque<std::shared_ptr<AsyncEvent>> waiters_;  // each set when the lock is handed to it
};

}  // namespace corvane
