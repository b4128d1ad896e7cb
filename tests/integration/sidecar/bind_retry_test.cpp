// Opening the server: retries while the port is taken (waits scaled down), fails at once on any
// other bind error.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>

#include "core/error.hpp"
#include "sidecar/server.hpp"
#include "support/frontend_client.hpp"

namespace corvane::testing {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A sidecar on its own loop whose start_server outcome the test awaits.
struct Opening {
  LoopThread loop{"sidecar"};
  WebSocketSidecar sidecar{loop.executor()};
  std::promise<std::uint16_t> listening;
  std::promise<std::string> ended;  // "" when it ended without failure

  void start(const std::string& host, std::uint16_t port, std::chrono::milliseconds unit) {
    ServerOptions options;
    options.retry_unit = unit;
    options.on_listening = [this](std::uint16_t p) { listening.set_value(p); };
    asio::co_spawn(loop.context(), sidecar.start_server(host, port, options),
                   [this](std::exception_ptr ep) {
                     std::string what;
                     if (ep) {
                       try {
                         std::rethrow_exception(ep);
                       } catch (const std::exception& e) {
                         what = e.what();
                       }
                     }
                     ended.set_value(what);
                   });
  }
  ~Opening() {
    std::promise<void> done;
    asio::co_spawn(loop.context(), sidecar.shutdown(),
                   [&done](std::exception_ptr) { done.set_value(); });
    done.get_future().wait_for(5s);
    loop.stop();
    loop.join();
  }
};

struct HeldPort {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST(BindRetry, GivesUpAfterFiveAttemptsWithDoublingWaits) {
  HeldPort held;
  Opening opening;
  auto begun = Clock::now();
  opening.start("127.0.0.1", held.port(), 10ms);
  auto ended = opening.ended.get_future();
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "Failed to start server");
  // 1 + 2 + 4 + 8 + 16 units, the last wait included.
  EXPECT_GE(Clock::now() - begun, 31 * 10ms);
}

TEST(BindRetry, SucceedsOnceThePortIsFreed) {
  auto held = std::make_unique<HeldPort>();
  const auto port = held->port();
  Opening opening;
  opening.start("127.0.0.1", port, 100ms);
  // Free the port during the waits; the next attempt takes it.
  std::this_thread::sleep_for(20ms);
  held.reset();
  auto listening = opening.listening.get_future();
  ASSERT_EQ(listening.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(listening.get(), port);
  auto client = FrontendClient::connect(port);
  EXPECT_EQ(client->request("missing")["error"]["code"], -32601);
}

TEST(BindRetry, OtherBindErrorsFailAtOnce) {
  Opening opening;
  // Not an address of this machine: EADDRNOTAVAIL, never retried (the unit would make a retry
  // take minutes).
  opening.start("192.0.2.1", 0, 60s);
  auto ended = opening.ended.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  auto what = ended.get();
  EXPECT_NE(what, "");
  EXPECT_NE(what, "Failed to start server");
}

}  // namespace
}  // namespace corvane::testing
