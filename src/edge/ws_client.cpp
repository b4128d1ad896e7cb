#include "edge/ws_client.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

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
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_await close(1000);
      co_return std::nullopt;
    }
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
    if (ec == beast::error::timeout)
      throw ConnectionClosed("keepalive ping timeout; no close frame received", false);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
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

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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
