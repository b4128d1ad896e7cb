#include "core/async_event.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvane {

void AsyncEvent::set() {
  if (set_) return;
  set_ = true;
  auto waiters = std::exchange(waiters_, {});
  for (auto& waiter : waiters) {
    waiter->woken = true;
    waiter->timer.cancel();
  }
}

Task<> AsyncEvent::wait() { co_await wait_until(std::chrono::steady_clock::time_point::max()); }

Task<bool> AsyncEvent::wait_for(std::chrono::steady_clock::duration limit) {
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = limit >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + limit;
  co_return co_await wait_until(deadline);
}

Task<bool> AsyncEvent::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (set_) co_return true;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, deadline);
  auto it = waiters_.insert(waiters_.end(), waiter);
  boost::system::error_code ec;
  try {
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    // Cancelled before the wait began.
    if (!waiter->woken) waiters_.erase(it);
    throw;
  }
  // `set` cancels the timer and has already dropped it from the list; the event may have been
  // reset since, which does not take the wake-up back.
  if (waiter->woken) co_return true;
  waiters_.erase(it);
  if (is_cancellation(ec)) throw boost::system::system_error(ec);
  co_return false;
}

}  // namespace corvane
