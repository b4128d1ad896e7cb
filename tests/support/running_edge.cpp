#include "support/running_edge.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <functional>

#include "edge/edge.hpp"

namespace corvane::testing {
namespace {

void run_on(LoopThread& loop, const std::function<void()>& f) {
  std::promise<void> ran;
  asio::post(loop.executor(), [&] {
    f();
    ran.set_value();
  });
  ran.get_future().wait();
}

}  // namespace

RunningEdge::RunningEdge(const std::string& api_url, std::chrono::milliseconds stop_wait)
    : RunningEdge(api_url, EdgeOptions{}, stop_wait) {}

RunningEdge::RunningEdge(const std::string& api_url, const EdgeOptions& options,
                         std::chrono::milliseconds stop_wait)
    : stop_wait_(stop_wait) {
  Config config;
  config.api_url = api_url;
  config.api_key = "key-1";
  run_on(loop_, [&] { edge_ = std::make_unique<CorvaneEdge>(config, options); });
  asio::post(loop_.executor(), [this] {
    asio::co_spawn(loop_.executor(), edge_->start(),
                   asio::bind_cancellation_slot(stop_.slot(),
                                                [this](std::exception_ptr) { done_.set_value(); }));
  });
}

RunningEdge::~RunningEdge() { stop(); }

bool RunningEdge::stop() {
  if (stopped_) return true;
  stopped_ = true;
  asio::post(loop_.executor(), [this] { stop_.emit(asio::cancellation_type::terminal); });
  const bool ended = done_.get_future().wait_for(stop_wait_) == std::future_status::ready;
  run_on(loop_, [&] { edge_.reset(); });
  loop_.stop();
  loop_.join();
  return ended;
}

}  // namespace corvane::testing
