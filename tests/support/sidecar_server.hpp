#pragma once
// A sidecar serving on 127.0.0.1, port 0, on a loop thread of its own (the tests' stand-in for
// the program's main thread). Owned by the test; the test thread reaches the sidecar's state
// through `on_loop`. Destruction shuts the server down and joins the thread.

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "core/loop.hpp"
#include "sidecar/server.hpp"

namespace corvane::testing {

class SidecarServer {
 public:
  using Setup = std::function<void(WebSocketSidecar&)>;

  // `setup` registers the methods (all of the program's by default) before the server opens.
  explicit SidecarServer(OriginPolicy policy = {}, Setup setup = {}, ServerOptions options = {});
  ~SidecarServer();
  SidecarServer(const SidecarServer&) = delete;
  SidecarServer& operator=(const SidecarServer&) = delete;

  std::uint16_t port() const { return port_; }
  WebSocketSidecar& sidecar() { return *sidecar_; }

  // Runs `f` on the sidecar's loop and gives back its result; throws after 5 s.
  template <typename F>
  auto on_loop(F f) -> decltype(f()) {
    using R = decltype(f());
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    boost::asio::post(loop_.context(), [promise, f = std::move(f)]() mutable {
      if constexpr (std::is_void_v<R>) {
        f();
        promise->set_value();
      } else {
        promise->set_value(f());
      }
    });
    if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
      throw std::runtime_error("sidecar loop did not answer");
    return future.get();
  }

  std::size_t connection_count();
  // Polls until `count` front ends are connected; false after `timeout`.
  bool wait_connection_count(std::size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  LoopThread loop_;
  std::unique_ptr<WebSocketSidecar> sidecar_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane::testing
