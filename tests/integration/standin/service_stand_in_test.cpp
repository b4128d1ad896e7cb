#include "support/service_stand_in.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

#include "core/loop.hpp"
#include "core/tls.hpp"
#include "support/run_to_completion.hpp"
#include "support/test_ca.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto wait_bound = 10s;  // bound for things that should happen at once

// Runs `task` on `io` (on the calling thread) until it completes, for at most `limit`.
template <class T>
T run_bounded(asio::io_context& io, Task<T> task, std::chrono::milliseconds limit = wait_bound) {
  return testing::run_to_completion(io, std::move(task), limit);
}

// A WebSocket client as the edge would be, plain or over TLS with a verifying context.
template <bool Tls>
class WsClient {
 public:
  using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

  explicit WsClient(std::string extra_ca_pem = {}) {
    if constexpr (Tls) {
      tls_ = make_client_tls_context({std::move(extra_ca_pem)});
      ws_.emplace(io_, *tls_);
    } else {
      ws_.emplace(io_);
    }
    ws_->read_message_max(64u * 1024 * 1024);
  }

  // Connects and asks for an upgrade; the HTTP status of the answer (101 when accepted).
  // Throws when TCP or TLS fails.
  int connect(unsigned short port, const std::string& target, const std::string& protocols = {},
              const std::string& host = "localhost") {
    return run_bounded(io_, do_connect(port, target, protocols, host));
  }
  std::string selected_protocol() const { return selected_; }

  void write(std::string text) {
    run_bounded(io_, [](websocket::stream<Stream>& ws, std::string text) -> Task<> {
      co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
    }(*ws_, std::move(text)));
  }
  std::string read() {
    return run_bounded(io_, [](websocket::stream<Stream>& ws) -> Task<std::string> {
      beast::flat_buffer buffer;
      co_await ws.async_read(buffer, asio::use_awaitable);
      co_return beast::buffers_to_string(buffer.data());
    }(*ws_));
  }
  // Reads until the connection ends; the error that ended it.
  boost::system::error_code read_until_end() {
    return run_bounded(io_, [](websocket::stream<Stream>& ws) -> Task<boost::system::error_code> {
      beast::flat_buffer buffer;
      for (;;) {
        // Not a structured binding: GCC 12 mishandles those of co_await results.
        auto read = co_await ws.async_read(buffer, use_tuple);
        if (std::get<0>(read)) co_return std::get<0>(read);
        buffer.consume(std::get<1>(read));
      }
    }(*ws_));
  }
  void close(int code) {
    run_bounded(io_, [](websocket::stream<Stream>& ws, int code) -> Task<> {
      co_await ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                              asio::use_awaitable);
    }(*ws_, code));
  }
  websocket::stream<Stream>& ws() { return *ws_; }
  asio::io_context& io() { return io_; }

 private:
  Task<int> do_connect(unsigned short port, std::string target, std::string protocols,
                       std::string host) {
    auto& ws = *ws_;
    co_await beast::get_lowest_layer(ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    if constexpr (Tls) {
      prepare_tls_connection(ws.next_layer().native_handle(), host);
      co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
    }
    if (!protocols.empty()) {
      ws.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& req) {
        req.set(http::field::sec_websocket_protocol, protocols);
      }));
    }
    websocket::response_type res;
    co_await ws.async_handshake(res, host + ":" + std::to_string(port), target, use_tuple);
    selected_ = std::string(res[http::field::sec_websocket_protocol]);
    co_return static_cast<int>(res.result_int());
  }

  asio::io_context io_;
  std::shared_ptr<ssl::context> tls_;
  std::optional<websocket::stream<Stream>> ws_;
  std::string selected_;
};

struct HttpResult {
  int status = 0;
  std::string body;
  std::string content_type;
};

// One HTTP exchange on a fresh connection (TLS when `tls`, trusting `extra_ca_pem`). No default
// arguments: GCC 12 destroys those of a coroutine call twice.
Task<HttpResult> http_exchange(unsigned short port, http::verb method, std::string target,
                               std::string body, bool tls, std::string extra_ca_pem) {
  auto ex = co_await asio::this_coro::executor;
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "localhost");
  req.set("x-api-key", "key-123");
  if (!body.empty()) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
  }
  req.prepare_payload();
  http::response<http::string_body> res;
  beast::flat_buffer buffer;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  if (tls) {
    auto ctx = make_client_tls_context({std::move(extra_ca_pem)});
    beast::ssl_stream<beast::tcp_stream> stream(ex, *ctx);
    co_await beast::get_lowest_layer(stream).async_connect(endpoint, asio::use_awaitable);
    prepare_tls_connection(stream.native_handle(), "localhost");
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_await http::async_write(stream, req, asio::use_awaitable);
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
  } else {
    beast::tcp_stream stream(ex);
    co_await stream.async_connect(endpoint, asio::use_awaitable);
    co_await http::async_write(stream, req, asio::use_awaitable);
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
  }
  co_return HttpResult{static_cast<int>(res.result_int()), res.body(),
                       std::string(res[http::field::content_type])};
}

HttpResult http_call(unsigned short port, http::verb method, std::string target,
                     std::string body = {}, std::chrono::milliseconds limit = wait_bound) {
  asio::io_context io;
  return run_bounded(io, http_exchange(port, method, std::move(target), std::move(body), false, {}),
                     limit);
}

// --- WebSocket ---

TEST(ServiceStandIn, AcceptsUpgradeSelectsFirstProtocolAndRecordsRequest) {
  ServiceStandIn service;
  WsClient<false> client;
  const std::string target = "/ws/v1/edge?fingerprint=eyJh+Yi/9=";
  ASSERT_EQ(client.connect(service.port(), target, "key-123, other"), 101);
  EXPECT_EQ(client.selected_protocol(), "key-123");
  ASSERT_TRUE(service.wait_for_connection(1, wait_bound));
  EXPECT_EQ(service.connection_count(), 1);

  RecordedRequest upgrade = service.last_upgrade();
  EXPECT_EQ(upgrade.method, "GET");
  EXPECT_EQ(upgrade.target, target);
  EXPECT_EQ(upgrade.path(), "/ws/v1/edge");
  EXPECT_EQ(upgrade.header("SEC-WEBSOCKET-PROTOCOL"), "key-123, other");
  EXPECT_TRUE(upgrade.has_header("sec-websocket-key"));
  EXPECT_FALSE(upgrade.has_header("x-api-key"));
  EXPECT_TRUE(service.rest_requests().empty());
}

TEST(ServiceStandIn, UpgradeWithoutProtocolGetsNone) {
  ServiceStandIn service;
  WsClient<false> client;
  ASSERT_EQ(client.connect(service.port(), "/anything"), 101);
  EXPECT_EQ(client.selected_protocol(), "");
  EXPECT_FALSE(service.last_upgrade().has_header("sec-websocket-protocol"));
}

TEST(ServiceStandIn, RecordsMessagesInOrderWithTheirText) {
  ServiceStandIn service;
  WsClient<false> client;
  ASSERT_EQ(client.connect(service.port(), "/ws/v1/edge"), 101);
  client.write(R"({"type":"block:sh_msg_start","payload":{"blockId":"b1"}})");
  client.write("not json");
  client.write(R"({"type":"block:sh_done","payload":{"blockId":"b1","return_code":0}})");
  ASSERT_TRUE(service.wait_for_messages(3, wait_bound));

  auto raw = service.received_raw();
  auto parsed = service.received();
  ASSERT_EQ(raw.size(), 3u);
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(raw[1], "not json");
  EXPECT_TRUE(parsed[1].is_null());
  EXPECT_EQ(parsed[0]["type"], "block:sh_msg_start");
  auto done = service.wait_for_type("block:sh_done", wait_bound);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["payload"]["return_code"], 0);
  EXPECT_FALSE(service.wait_for_type("block:other", 20ms));

  EXPECT_EQ(service.received_count(), 3u);
  EXPECT_EQ(service.received_bytes(), raw[0].size() + raw[1].size() + raw[2].size());
  service.clear_received();
  EXPECT_TRUE(service.received().empty());
  EXPECT_EQ(service.received_count(), 0u);
  client.write(R"({"type":"late"})");
  EXPECT_TRUE(service.wait_for_type("late", wait_bound));
  EXPECT_EQ(service.received_raw().size(), 1u);

  // Taking hands over what is kept and leaves the counts alone; later messages are kept anew.
  auto taken = service.take_received();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["type"], "late");
  EXPECT_TRUE(service.received().empty());
  EXPECT_TRUE(service.received_raw().empty());
  EXPECT_EQ(service.received_count(), 1u);
  client.write(R"({"type":"later"})");
  ASSERT_TRUE(service.wait_for_messages(2, wait_bound));
  taken = service.take_received();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["type"], "later");
}

TEST(ServiceStandIn, SendsInOrderIncludingLargeMessagesThenClosesWithCode) {
  ServiceStandIn service;
  WsClient<false> client;
  ASSERT_EQ(client.connect(service.port(), "/ws/v1/edge"), 101);
  ASSERT_TRUE(service.wait_for_connection(1, wait_bound));

  const std::string large(5 * 1024 * 1024 + 1, 'x');
  service.send(Json{{"type", "connected_edge"}, {"payload", {{"edgeId", "e-\xc3\xa9"}}}});
  service.send_text(large);
  service.send_binary(R"({"type":"bytes"})");
  service.send_text("after");
  service.close(1001);

  EXPECT_EQ(Json::parse(client.read())["payload"]["edgeId"], "e-\xc3\xa9");
  EXPECT_EQ(client.read().size(), large.size());
  EXPECT_TRUE(client.ws().got_text());
  EXPECT_EQ(client.read(), R"({"type":"bytes"})");
  EXPECT_TRUE(client.ws().got_binary());
  EXPECT_EQ(client.read(), "after");
  EXPECT_EQ(client.read_until_end(), websocket::error::closed);
  EXPECT_EQ(client.ws().reason().code, 1001);
  ASSERT_TRUE(service.wait_for_disconnection(1, wait_bound));
  EXPECT_EQ(service.last_close_code(), 1001);  // the client's answer echoes the code
}

TEST(ServiceStandIn, RecordsTheCloseCodeTheClientSends) {
  ServiceStandIn service;
  WsClient<false> client;
  ASSERT_EQ(client.connect(service.port(), "/ws/v1/edge"), 101);
  client.close(1011);
  ASSERT_TRUE(service.wait_for_disconnection(1, wait_bound));
  EXPECT_EQ(service.last_close_code(), 1011);
  // Nothing is sent on an ended connection, and asking for it is harmless.
  service.send_text("ignored");
  service.close(1000);
  service.drop();
}

TEST(ServiceStandIn, RecordsTheCloseCodeOfAClientRefusingAnOversizedMessage) {
  ServiceStandIn service;
  WsClient<false> client;
  ASSERT_EQ(client.connect(service.port(), "/ws/v1/edge"), 101);
  client.ws().read_message_max(1024);
  service.send_text(std::string(8 * 1024, 'x'));
  try {
    client.read();
    ADD_FAILURE() << "read an oversized message";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::message_too_big);
  }
  // The client closes without waiting for the answer, leaving data unread (a reset).
  ASSERT_TRUE(service.wait_for_disconnection(1, wait_bound));
  EXPECT_EQ(service.last_close_code(), 1009);
}

TEST(ServiceStandIn, DropEndsTheConnectionWithoutClosingHandshake) {
  ServiceStandIn service;
  WsClient<false> client;
  ASSERT_EQ(client.connect(service.port(), "/ws/v1/edge"), 101);
  ASSERT_TRUE(service.wait_for_connection(1, wait_bound));
  service.send_text("before");
  service.drop();
  EXPECT_EQ(client.read(), "before");
  auto ec = client.read_until_end();
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::closed);
  ASSERT_TRUE(service.wait_for_disconnection(1, wait_bound));
  EXPECT_EQ(service.last_close_code(), std::nullopt);
}

TEST(ServiceStandIn, SendBeforeAnyConnectionIsAnError) {
  ServiceStandIn service;
  EXPECT_THROW(service.send(Json::object()), std::logic_error);
  EXPECT_THROW(service.drop(), std::logic_error);
}

TEST(ServiceStandIn, OnConnectScriptRunsForEveryConnectionAndLatestIsAddressed) {
  ServiceStandIn service;
  service.set_on_connect([](ServiceStandIn& s) {
    s.send(Json{{"type", "connected_edge"},
                {"payload", {{"edgeId", "edge-" + std::to_string(s.connection_count())}}}});
  });
  WsClient<false> first;
  WsClient<false> second;
  ASSERT_EQ(first.connect(service.port(), "/ws/v1/edge"), 101);
  EXPECT_EQ(Json::parse(first.read())["payload"]["edgeId"], "edge-1");
  ASSERT_EQ(second.connect(service.port(), "/ws/v1/edge"), 101);
  EXPECT_EQ(Json::parse(second.read())["payload"]["edgeId"], "edge-2");
  EXPECT_EQ(service.connection_count(), 2);

  service.send_text("to the latest");
  EXPECT_EQ(second.read(), "to the latest");
}

class HandshakeRefusal : public ::testing::TestWithParam<int> {};

TEST_P(HandshakeRefusal, AnswersTheScriptedStatusAndCountsNoConnection) {
  ServiceStandIn service;
  service.set_handshake_status(GetParam());
  WsClient<false> client;
  EXPECT_EQ(client.connect(service.port(), "/ws/v1/edge?fingerprint=f", "key"), GetParam());
  ASSERT_TRUE(service.wait_for_upgrade_requests(1, wait_bound));
  EXPECT_EQ(service.upgrade_requests()[0].target, "/ws/v1/edge?fingerprint=f");
  EXPECT_EQ(service.connection_count(), 0);

  service.set_handshake_status(101);
  WsClient<false> again;
  EXPECT_EQ(again.connect(service.port(), "/ws/v1/edge"), 101);
  EXPECT_EQ(service.upgrade_requests().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, HandshakeRefusal, ::testing::Values(401, 403, 500, 503));

TEST(ServiceStandIn, ReadDelayHoldsTheSenderBackUntilLifted) {
  ServiceStandIn service({.keep_messages = false});
  service.set_read_delay(50ms);
  WsClient<false> client;
  ASSERT_EQ(client.connect(service.port(), "/ws/v1/edge"), 101);

  // 32 MiB: well beyond what the loopback socket buffers hold.
  constexpr int count = 512;
  const std::string chunk(std::size_t{64} * 1024, 'o');
  int written = 0;
  auto writer = [&]() -> Task<> {
    for (int i = 0; i < count; ++i) {
      co_await client.ws().async_write(asio::buffer(chunk), asio::use_awaitable);
      ++written;
    }
  };
  client.io().restart();
  asio::co_spawn(client.io(), writer(), asio::detached);
  client.io().run_for(1s);
  EXPECT_LT(written, count);
  EXPECT_LT(service.received_count(), static_cast<std::size_t>(count));

  service.set_read_delay(0ms);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (written < count && std::chrono::steady_clock::now() < deadline) {
    client.io().restart();
    client.io().run_for(100ms);
  }
  EXPECT_EQ(written, count);
  ASSERT_TRUE(service.wait_for_messages(count, 60s));
  EXPECT_EQ(service.received_bytes(), count * chunk.size());
  EXPECT_TRUE(service.received_raw().empty());
}

// --- REST ---

TEST(ServiceStandIn, RestRepliesAsScriptedAndRecordsRequests) {
  ServiceStandIn service;
  service.on_rest("patch", "/api/v1/edges/e1", {200, R"({"ok":true})"});
  service.on_rest("GET", "/noauth/v1/users/apikeys/validate", {401, "nope", "text/plain"});

  auto patched = http_call(service.port(), http::verb::patch, "/api/v1/edges/e1?x=1", R"({"a":1})");
  EXPECT_EQ(patched.status, 200);
  EXPECT_EQ(patched.body, R"({"ok":true})");
  EXPECT_EQ(patched.content_type, "application/json");

  auto refused = http_call(service.port(), http::verb::get, "/noauth/v1/users/apikeys/validate");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "nope");
  EXPECT_EQ(refused.content_type, "text/plain");

  // Unscripted path, and a scripted path with another method.
  for (auto [method, target] : {std::pair{http::verb::get, "/api/v1/todos"},
                                std::pair{http::verb::get, "/api/v1/edges/e1"}}) {
    auto missing = http_call(service.port(), method, target);
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(Json::parse(missing.body).is_object());
  }

  ASSERT_TRUE(service.wait_for_rest_requests(4, wait_bound));
  auto requests = service.rest_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].target, "/api/v1/edges/e1?x=1");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_EQ(requests[0].header("X-Api-Key"), "key-123");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].target, "/noauth/v1/users/apikeys/validate");
  EXPECT_TRUE(service.upgrade_requests().empty());
}

TEST(ServiceStandIn, RestDelayAndNeverAnswer) {
  ServiceStandIn service;
  service.on_rest("GET", "/slow", {.delay = 300ms});
  service.on_rest("GET", "/never", {.never_answer = true});

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(http_call(service.port(), http::verb::get, "/slow").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  EXPECT_THROW(http_call(service.port(), http::verb::get, "/never", {}, 300ms), std::runtime_error);
  EXPECT_TRUE(service.wait_for_rest_requests(2, wait_bound));
  // The held connection must not keep the stand-in from stopping.
}

// --- TLS ---

class TlsHosts : public ::testing::TestWithParam<const char*> {};

TEST_P(TlsHosts, ServesWebSocketAndRestToAClientTrustingTheAuthority) {
  ServiceStandIn service({.tls = true});
  EXPECT_EQ(service.http_url(), "https://localhost:" + std::to_string(service.port()));
  EXPECT_EQ(service.ws_url(), "wss://localhost:" + std::to_string(service.port()) + "/ws/v1/edge");
  ASSERT_FALSE(service.ca_cert_pem().empty());

  WsClient<true> client(service.ca_cert_pem());
  ASSERT_EQ(client.connect(service.port(), "/ws/v1/edge?fingerprint=f", "key", GetParam()), 101);
  client.write(R"({"type":"hello"})");
  EXPECT_TRUE(service.wait_for_type("hello", wait_bound));
  service.send_text("over tls");
  EXPECT_EQ(client.read(), "over tls");

  service.on_rest("GET", "/api/v1/agents", {200, "[]"});
  asio::io_context io;
  auto res = run_bounded(io, http_exchange(service.port(), http::verb::get, "/api/v1/agents", {},
                                           true, service.ca_cert_pem()));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]");
}

INSTANTIATE_TEST_SUITE_P(NameAndAddress, TlsHosts, ::testing::Values("localhost", "127.0.0.1"));

TEST(ServiceStandIn, TlsIsRefusedWithoutTrustInTheAuthority) {
  ServiceStandIn service({.tls = true});
  const std::string other_ca = make_test_certificates().ca_cert_pem;
  ASSERT_NE(other_ca, service.ca_cert_pem());
  for (const std::string& ca : {std::string(), other_ca}) {
    WsClient<true> client(ca);
    EXPECT_THROW(client.connect(service.port(), "/ws/v1/edge"), boost::system::system_error);
  }
  // The right authority but a name the certificate does not hold.
  WsClient<true> client(service.ca_cert_pem());
  EXPECT_THROW(client.connect(service.port(), "/ws/v1/edge", {}, "127.0.0.2"),
               boost::system::system_error);
  EXPECT_EQ(service.connection_count(), 0);
  EXPECT_TRUE(service.upgrade_requests().empty());
}

// --- Shutdown ---

// Leaves the stand-in with every kind of busy connection, then destroys it.
template <bool Tls>
void stop_while_busy() {
  auto service = std::make_unique<ServiceStandIn>(ServiceStandIn::Options{.tls = Tls});
  service->on_rest("GET", "/never", {.never_answer = true});

  // A WebSocket whose client reads nothing while the stand-in sends 32 MiB.
  WsClient<Tls> stalled(service->ca_cert_pem());
  ASSERT_EQ(stalled.connect(service->port(), "/ws/v1/edge"), 101);
  // The client sees 101 before the stand-in has recorded the connection.
  ASSERT_TRUE(service->wait_for_connection(1, wait_bound));
  for (int i = 0; i < 32; ++i) service->send_text(std::string(std::size_t{1024} * 1024, 's'));
  // A connection that never sends a byte, and a request that is never answered.
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service->port()));
  std::thread held([port = service->port(), ca = service->ca_cert_pem()] {
    asio::io_context io;
    try {
      run_bounded(io, http_exchange(port, http::verb::get, "/never", {}, Tls, ca));
    } catch (const std::exception&) {
      // the stand-in ends the connection when it stops
    }
  });
  ASSERT_TRUE(service->wait_for_rest_requests(1, wait_bound));

  auto start = std::chrono::steady_clock::now();
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  held.join();
}

TEST(ServiceStandIn, StopsPromptlyWithBusyConnections) { stop_while_busy<false>(); }
TEST(ServiceStandIn, StopsPromptlyWithBusyTlsConnections) { stop_while_busy<true>(); }

}  // namespace
}  // namespace corvane::testing
