#include "edge/ws_client.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <limits>

#include "core/tls.hpp"

namespace corvane {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

HandshakeRefused::HandshakeRefused(int status)
    : Error(fmt::format("server rejected WebSocket connection: HTTP {}", status)),
      status_(status) {}

namespace {

struct Endpoint {
  bool tls = false;
  std::string host;  // for resolving, SNI and certificate checks (no brackets)
  std::string port;
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query
};

Endpoint parse_endpoint(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw Error(fmt::format("Invalid WebSocket address: {}", url));
  const auto& u = *parsed;
  Endpoint e;
  std::string scheme(u.scheme());
  if (scheme == "wss") {
    e.tls = true;
  } else if (scheme != "ws") {
    throw Error(fmt::format("Not a WebSocket address: {}", url));
  }
  e.host = std::string(u.host_address());
  if (e.host.empty()) throw Error(fmt::format("No host in WebSocket address: {}", url));
  std::string default_port = e.tls ? "443" : "80";
  e.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
  bool ipv6 = u.host_type() == boost::urls::host_type::ipv6;
  e.host_header = ipv6 ? "[" + e.host + "]" : e.host;
  if (e.port != default_port) e.host_header += ":" + e.port;
  // The query is used exactly as written: the fingerprint travels unencoded.
  std::size_t path_start = url.find('/', url.find("://") + 3);
  e.target = path_start == std::string::npos ? "/" : url.substr(path_start);
  return e;
}

std::string close_text(const char* direction, std::uint16_t code, const std::string& reason) {
  const char* name = "";
  switch (code) {
    case 1000:
      name = "OK";
      break;
    case 1001:
      name = "going away";
      break;
    case 1002:
      name = "protocol error";
      break;
    case 1003:
      name = "unsupported data";
      break;
    case 1005:
      name = "no status";
      break;
    case 1007:
      name = "invalid frame payload data";
      break;
    case 1008:
      name = "policy violation";
      break;
    case 1009:
      name = "message too big";
      break;
    case 1011:
      name = "internal error";
      break;
    default:
      name = "unknown";
      break;
  }
  std::string text = fmt::format("{} {} ({})", direction, code, name);
  if (!reason.empty()) text += " " + reason;
  return text;
}

// The rate policy of the edge's TCP stream: no limit (as Beast's own), and where the bound on the
// end of a closing handshake lives. After a close it answered or sent (1002 for a frame that
// breaks the protocol), Beast waits for the service to end the TCP connection, and only its
// keep-alive timer ended a silent service's wait: 20 s, then a misleading "Bad file descriptor".
// The teardowns below, found by Beast through this type, wait at most `limit`.
class BoundedTeardown {
 public:
  std::chrono::milliseconds limit{std::chrono::seconds(3)};
  bool timed_out = false;  // the service never ended the connection: we dropped it

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t all = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return all; }
  std::size_t available_write_bytes() const noexcept { return all; }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t) const noexcept {}
  void on_timer() const noexcept {}
};

using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, BoundedTeardown>;

// Reads until the service ends its side, at most `limit`, then closes ours. It always succeeds:
// the connection is over either way, and Beast then reports why it ended.
Task<> bounded_teardown(TcpStream& stream) {
  auto& policy = stream.rate_policy();
  if (stream.socket().is_open()) {
    stream.expires_after(policy.limit);
    std::array<char, 2048> buf;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), as_tuple(use_awaitable));
      (void)n;
      if (!ec) continue;
      if (ec == beast::error::timeout) policy.timed_out = true;
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

// Found by Beast's websocket stream through argument-dependent lookup, before its own.
template <class Handler>
void async_teardown(beast::role_type, TcpStream& stream, Handler&& handler) {
  asio::co_spawn(stream.get_executor(), bounded_teardown(stream),
                 [h = std::forward<Handler>(handler)](std::exception_ptr) mutable {
                   std::move(h)(boost::system::error_code{});
                 });
}

// Over TLS the teardown first waits for the service's close_notify: under the same bound.
template <class Handler>
void async_teardown(beast::role_type role, asio::ssl::stream<TcpStream>& stream,
                    Handler&& handler) {
  TcpStream& lowest = stream.next_layer();
  lowest.expires_after(lowest.rate_policy().limit);
  boost::beast::async_teardown(
      role, stream,
      [h = std::forward<Handler>(handler), &lowest](boost::system::error_code ec) mutable {
        if (ec == beast::error::timeout) lowest.rate_policy().timed_out = true;
        std::move(h)(boost::system::error_code{});
      });
}

template <typename Ws>
class Connection final : public WsConnection {
 public:
  template <typename... Args>
  explicit Connection(const WsConnectOptions& options, Args&&... args)
      : ws_(std::forward<Args>(args)...), options_(options) {}

  Ws& ws() { return ws_; }

  Task<std::optional<std::string>> read() override {
    // Cancelling a read would drop the connection; a stop is answered with a closing handshake
    // instead, which the pending read then completes.
    const bool cancelled = co_await cancel_requested();
    if (cancelled) {
      co_await close(1000);
      co_return std::nullopt;
    }
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    Executor ex = co_await asio::this_coro::executor;
    if (slot.is_connected()) {
      std::weak_ptr<WsConnection> weak = weak_from_this();
      slot.assign([weak, ex](asio::cancellation_type) {
        if (auto self = weak.lock())
          spawn_detached(ex, [](std::shared_ptr<WsConnection> c) -> Task<> {
            co_await c->close(1000);
          }(std::move(self)));
      });
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(
        buffer, asio::bind_cancellation_slot(asio::cancellation_slot(), as_tuple(use_awaitable)));
    (void)n;
    if (slot.is_connected()) slot.clear();
    if (!ec) co_return beast::buffers_to_string(buffer.data());
    if (ec == websocket::error::closed) {
      auto code = ws_.reason().code;
      // A close frame without a status (1005) is not a normal close: a service that keeps
      // closing that way counts as failing, so the retries end.
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away)
        co_return std::nullopt;
      if (code == websocket::close_code::none) code = websocket::close_code::no_status;
      const auto& why = ws_.reason().reason;
      throw ConnectionClosed(close_text("received", code, std::string(why.data(), why.size())),
                             false);
    }
    if (ec == websocket::error::message_too_big)
      throw ConnectionClosed("sent 1009 (message too big); no close frame received", false);
    if (ec == websocket::condition::protocol_violation) {
      // Beast answered a frame that breaks the protocol with a close of its own.
      const int sent = ec == websocket::error::bad_frame_payload ? 1007 : 1002;
      std::string text = fmt::format(
          "{}: the service sent a frame that breaks the WebSocket "
          "protocol ({})",
          close_text("sent", sent, ""), ec.message());
      if (beast::get_lowest_layer(ws_).rate_policy().timed_out)
        text += fmt::format("; it did not end the connection within {} s, so it was dropped",
                            beast::get_lowest_layer(ws_).rate_policy().limit.count() / 1000.0);
      throw ConnectionClosed(text, false);
    }
    if (ec == beast::error::timeout)
      throw ConnectionClosed("keepalive ping timeout; no close frame received", false);
    if (is_cancellation(ec)) throw boost::system::system_error(ec);
    throw ConnectionClosed(fmt::format("no close frame received or sent ({})", ec.message()),
                           false);
  }

  Task<> write(std::string text) override {
    auto guard = co_await write_mutex_.lock();
    if (closing_) throw Error("Cannot send: the connection is closing");
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), as_tuple(use_awaitable));
    (void)n;
    if (ec) throw Error(fmt::format("Cannot send: {}", ec.message()));
  }

  Task<> close(int code) override {
    if (closing_ || !ws_.is_open()) {
      abort();
      co_return;
    }
    closing_ = true;
    // A write stuck behind a peer that reads nothing would hold the close up; the watchdog
    // drops the connection instead.
    Executor ex = co_await asio::this_coro::executor;
    auto watchdog = std::make_shared<asio::steady_timer>(ex, options_.close_timeout);
    std::weak_ptr<WsConnection> weak = weak_from_this();
    watchdog->async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->abort();
    });
    auto [ec] = co_await ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                                         as_tuple(use_awaitable));
    (void)ec;
    watchdog->cancel();
    abort();
  }

  void abort() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  Ws ws_;
  WsConnectOptions options_;
  AsyncMutex write_mutex_;
  bool closing_ = false;
};

using PlainWs = websocket::stream<TcpStream>;
using TlsWs = websocket::stream<beast::ssl_stream<TcpStream>>;

template <typename Ws>
Task<> handshake(Connection<Ws>& conn, const Endpoint& ep, const WsConnectOptions& options,
                 const tcp::resolver::results_type& addresses) {
  auto& ws = conn.ws();
  auto& lowest = beast::get_lowest_layer(ws);
  lowest.expires_after(options.open_timeout);
  auto [cec, peer] = co_await lowest.async_connect(addresses, as_tuple(use_awaitable));
  (void)peer;
  if (cec) throw Error(fmt::format("Cannot connect to {}:{}: {}", ep.host, ep.port, cec.message()));
  // Messages are small and often follow each other without an answer between them (a block's
  // start and its first output): without this, the second waits for the peer's delayed ACK.
  boost::system::error_code nodelay_ec;
  lowest.socket().set_option(tcp::no_delay(true), nodelay_ec);

  if constexpr (std::is_same_v<Ws, TlsWs>) {
    prepare_tls_connection(ws.next_layer().native_handle(), ep.host);
    auto [tec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                          as_tuple(use_awaitable));
    if (tec) throw Error(fmt::format("TLS handshake with {} failed: {}", ep.host, tec.message()));
  }

  // From here the WebSocket layer keeps its own time limits.
  lowest.expires_never();
  lowest.rate_policy().limit = options.close_timeout;
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.open_timeout;
  timeouts.idle_timeout = options.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [ua = options.user_agent, proto = options.subprotocol](websocket::request_type& req) {
        req.set(http::field::user_agent, ua);
        if (!proto.empty()) req.set(http::field::sec_websocket_protocol, proto);
      }));
  if (options.read_limit) ws.read_message_max(options.read_limit);
  // A client masks each frame through this buffer, and with the 4 KiB default a 10 KiB file
  // message left in three frames and three socket writes.
  ws.write_buffer_bytes(64 * 1024);

  websocket::response_type res;
  auto [hec] = co_await ws.async_handshake(res, ep.host_header, ep.target, as_tuple(use_awaitable));
  if (hec == websocket::error::upgrade_declined)
    throw HandshakeRefused(static_cast<int>(res.result_int()));
  if (hec) throw Error(fmt::format("WebSocket handshake failed: {}", hec.message()));
}

}  // namespace

Task<std::shared_ptr<WsConnection>> WsConnection::open(WsConnectOptions options) {
  Endpoint ep = parse_endpoint(options.url);
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, addresses] =
      co_await resolver.async_resolve(ep.host, ep.port, as_tuple(use_awaitable));
  if (rec) throw Error(fmt::format("Cannot resolve {}: {}", ep.host, rec.message()));

  if (ep.tls) {
    if (!options.tls) throw Error("No TLS settings for a wss:// address");
    auto conn = std::make_shared<Connection<TlsWs>>(options, ex, *options.tls);
    co_await handshake(*conn, ep, options, addresses);
    co_return conn;
  }
  auto conn = std::make_shared<Connection<PlainWs>>(options, ex);
  co_await handshake(*conn, ep, options, addresses);
  co_return conn;
}

}  // namespace corvane
