#include "fakes/fake_clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::testing {

Task<> FakeClock::sleep_for(Duration d) {
  ++sleeps_begun_;
  if (d <= Duration::zero()) {
    // Like a timer that has expired: the sleeper still lets the loop run others first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return;
  }
  auto woken = std::make_shared<AsyncEvent>();
  auto it = sleepers_.emplace(now_ + d, woken);
  try {
    co_await woken->wait();
  } catch (...) {
    if (!woken->is_set()) sleepers_.erase(it);
    throw;
  }
}

void FakeClock::advance(Duration d) {
  now_ += d;
  while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
    auto woken = sleepers_.begin()->second;
    sleepers_.erase(sleepers_.begin());
    woken->set();
  }
}

}  // namespace corvane::testing
