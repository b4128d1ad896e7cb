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
  for (auto& timer : waiters) timer->cancel();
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
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, deadline);
  auto it = waiters_.insert(waiters_.end(), timer);
  boost::system::error_code ec;
  try {
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    // Cancelled before the wait began.
    if (!set_) waiters_.erase(it);
    throw;
  }
  // `set` cancels the timer and has already dropped it from the list.
  if (set_) co_return true;
  waiters_.erase(it);
  if (ec == asio::error::operation_aborted)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return false;
}

}  // namespace corvane
