#include "support/sidecar_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <stdexcept>
#include <thread>

#include "sidecar/methods.hpp"

namespace corvane::testing {

SidecarServer::SidecarServer(OriginPolicy policy, Setup setup, ServerOptions options)
    : loop_("sidecar") {
  sidecar_ = std::make_unique<WebSocketSidecar>(loop_.executor(), std::move(policy));
  if (setup)
    setup(*sidecar_);
  else
    register_methods(*sidecar_);
  auto listening = std::make_shared<std::promise<std::uint16_t>>();
  auto port = listening->get_future();
  options.on_listening = [listening](std::uint16_t p) { listening->set_value(p); };
  asio::co_spawn(loop_.context(), sidecar_->start_server("127.0.0.1", 0, options),
                 [listening](std::exception_ptr ep) {
                   if (ep) {
                     try {
                       listening->set_exception(ep);
                     } catch (const std::future_error&) {
                     }
                   }
                 });
  if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    throw std::runtime_error("sidecar did not start listening");
  port_ = port.get();
}

SidecarServer::~SidecarServer() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(loop_.context(), sidecar_->shutdown(),
                 [done](std::exception_ptr) { done->set_value(); });
  finished.wait_for(std::chrono::seconds(10));
  loop_.stop();
  loop_.join();
}

std::size_t SidecarServer::connection_count() {
  return on_loop([this] { return sidecar_->front_ends().size(); });
}

bool SidecarServer::wait_connection_count(std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (connection_count() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return connection_count() == count;
}

}  // namespace corvane::testing
