#include "core/loop.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/async_event.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace corvane {

namespace {
thread_local std::optional<Executor> t_current;
}

std::optional<Executor> current_executor() { return t_current; }

LoopScope::LoopScope(Executor ex) : previous_(t_current) { t_current = std::move(ex); }
LoopScope::~LoopScope() { t_current = previous_; }

void run_loop(asio::io_context& io) {
  LoopScope scope(io.get_executor());
  io.run();
}

LoopThread::LoopThread(std::string name) {
  guard_.emplace(io_.get_executor());
  thread_ = std::thread([this, name = std::move(name)] {
#if defined(__linux__)
    if (!name.empty()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
    run_loop(io_);
    std::lock_guard lock(ended_mutex_);
    ended_ = true;
    ended_cv_.notify_all();
  });
}

LoopThread::~LoopThread() {
  stop();
  join();
}

void LoopThread::stop() {
  guard_.reset();
  io_.stop();
}

bool LoopThread::finish(std::chrono::steady_clock::duration limit) {
  guard_.reset();
  bool ran_out = false;
  {
    std::unique_lock lock(ended_mutex_);
    ran_out = ended_cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  io_.stop();
  join();
  return ran_out;
}

void LoopThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

TaskGroup::TaskGroup() : idle_(std::make_shared<AsyncEvent>()) {}

TaskGroup::~TaskGroup() {
  shared_->alive = false;
  cancel_all();
  // Tasks that ended inside the cancellation are gone; the others keep their entries, moved
  // (splicing keeps them where the completion handlers point) to the shared state.
  entries_.remove_if([](const Entry& e) { return e.ended; });
  shared_->orphans.splice(shared_->orphans.end(), entries_);
  shared_->orphaned = true;
}

void TaskGroup::spawn(Executor ex, Task<> task) {
  auto it = entries_.emplace(entries_.end());
  auto shared = shared_;
  asio::co_spawn(
      ex, std::move(task),
      asio::bind_cancellation_slot(it->signal.slot(), [this, it, shared](std::exception_ptr ep) {
        log_task_failure(log::get("corvane-edge"), "Task failed: ", ep);
        if (!shared->alive) {
          if (shared->orphaned)
            shared->orphans.erase(it);
          else
            it->ended = true;  // within the group's destructor
          return;
        }
        // A task can end inside its own cancellation (an operation that completes inline):
        // its entry, whose signal is still emitting, goes only once cancel_all is done.
        if (emitting_ > 0) {
          it->ended = true;
          return;
        }
        entries_.erase(it);
        wake_joiners_if_empty();
      }));
}

void TaskGroup::cancel_all() {
  ++emitting_;
  for (auto& e : entries_)
    if (!e.ended) e.signal.emit(asio::cancellation_type::terminal);
  if (--emitting_ > 0 || !shared_->alive) return;
  entries_.remove_if([](const Entry& e) { return e.ended; });
  wake_joiners_if_empty();
}

void TaskGroup::wake_joiners_if_empty() {
  if (entries_.empty()) idle_->set();
}

Task<> TaskGroup::join() {
  if (entries_.empty()) co_return;
  // Held here too: a joiner may still wake after the group is gone.
  auto idle = idle_;
  idle->reset();
  try {
    co_await idle->wait();
  } catch (const boost::system::system_error& e) {
    // A cancelled join returns early instead of failing, so that the clean-up its caller does
    // after it still runs.
    if (!is_cancellation(e)) throw;
  }
}

void spawn_detached(Executor ex, Task<> task, const char* logger_name) {
  asio::co_spawn(ex, std::move(task), [logger_name](std::exception_ptr ep) {
    log_task_failure(log::get(logger_name), "Task failed: ", ep);
  });
}

Task<> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(this);
  }
  auto handed = std::make_shared<AsyncEvent>();
  waiters_.push_back(handed);
  try {
    co_await handed->wait();
  } catch (...) {
    // Cancelled while still queued (a lock handed over meanwhile completes the wait instead).
    if (auto it = std::find(waiters_.begin(), waiters_.end(), handed); it != waiters_.end())
      waiters_.erase(it);
    throw;
  }
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock straight to the next waiter: locked_ stays true.
  auto next = waiters_.front();
  waiters_.pop_front();
  next->set();
}

bool is_cancellation(const std::exception& e) {
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  return se && is_cancellation(se->code());
}

bool is_cancellation(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted;
}

Task<bool> cancel_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Task<> throw_if_cancel_requested() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

bool is_cancellation(const std::exception_ptr& ep) {
  if (!ep) return false;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

}  // namespace corvane
