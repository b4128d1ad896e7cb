#include "devservice/service_listener.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>
#include <stdexcept>
#include <type_traits>
#include <unordered_set>

#include "core/async_event.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"

namespace corvane {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

ServiceRequest request_of(const http::request<http::string_body>& req) {
  ServiceRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  rec.body = req.body();
  for (const auto& field : req)
    rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return rec;
}

template <class Body>
void finish_response(http::response<Body>& res, const ServiceAnswer& answer) {
  res.set(http::field::content_type, answer.content_type);
  res.set(http::field::cache_control, "no-store");
  for (const auto& [name, value] : answer.headers) res.set(name, value);
}

// Something shutdown can end at once.
struct Abortable {
  virtual ~Abortable() = default;
  virtual void abort() = 0;
};

// One accepted connection while it speaks HTTP; loop only.
template <class Stream>
struct HttpConnection : Abortable {
  explicit HttpConnection(Stream s) : stream(std::move(s)) {}
  void abort() override {
    aborted = true;
    error_code ec;
    beast::get_lowest_layer(stream).socket().close(ec);
  }
  Stream stream;
  bool aborted = false;
};

struct Outgoing {
  enum Kind { text, binary, close, drop, raw } kind;
  std::string data;
  int code = 1000;
};

// One accepted WebSocket: the reader is the task that accepted it, the writer a task of its own
// that sends the queue in order.
template <class Stream>
class Peer final : public ServicePeer, public Abortable {
 public:
  Peer(std::uint64_t id, ServiceRequest upgrade, Stream s)
      : id_(id), upgrade_(std::move(upgrade)), ws_(std::move(s)) {}

  std::uint64_t id() const override { return id_; }
  const ServiceRequest& upgrade() const override { return upgrade_; }
  void send_text(std::string text) override { enqueue({Outgoing::text, std::move(text)}); }
  void send_binary(std::string data) override { enqueue({Outgoing::binary, std::move(data)}); }
  void close(int code) override { enqueue({Outgoing::close, {}, code}); }
  void drop() override { enqueue({Outgoing::drop}); }
  void send_raw(std::string bytes) override { enqueue({Outgoing::raw, std::move(bytes)}); }
  void abort() override {
    open_ = false;
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    wake_.set();
  }
  bool open() const override { return open_; }
  std::size_t queued_bytes() const override { return queued_bytes_; }

  websocket::stream<Stream>& ws() { return ws_; }
  // The reader ended: the writer stops too.
  void finish() {
    open_ = false;
    wake_.set();
  }

  Task<> write_loop(ServiceHandler& handler) {
    bool closing = false;
    while (open_) {
      if (queue_.empty()) {
        wake_.reset();
        co_await wake_.wait();
        continue;
      }
      Outgoing out = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= out.data.size();
      switch (out.kind) {
        case Outgoing::text:
        case Outgoing::binary:
          if (closing) break;  // nothing may follow a close frame
          ws_.text(out.kind == Outgoing::text);
          co_await ws_.async_write(asio::buffer(out.data), use_tuple);
          break;
        case Outgoing::close:
          if (closing) break;
          closing = true;
          // Completes without error once the peer's answering close frame has been read.
          if (!std::get<0>(co_await ws_.async_close(
                  websocket::close_reason(static_cast<std::uint16_t>(out.code)), use_tuple)))
            handler.on_close_frame(*this, ws_.reason().code);
          break;
        case Outgoing::drop:
          abort();
          break;
        case Outgoing::raw:
          if (closing) break;
          co_await asio::async_write(ws_.next_layer(), asio::buffer(out.data), use_tuple);
          break;
      }
    }
  }

 private:
  void enqueue(Outgoing out) {
    if (!open_) return;
    queued_bytes_ += out.data.size();
    queue_.push_back(std::move(out));
    wake_.set();
  }

  std::uint64_t id_;
  ServiceRequest upgrade_;
  websocket::stream<Stream> ws_;
  AsyncEvent wake_;  // the writer waits on it for the queue to fill
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  bool open_ = true;
};

}  // namespace

// --- ServiceRequest ---

std::string ServiceRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

bool ServiceRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

std::string ServiceRequest::path() const { return target.substr(0, target.find('?')); }

std::string ServiceRequest::query_value(std::string_view name) const {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view query(target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

bool is_loopback_address(std::string_view host) {
  if (host == "localhost") return true;
  error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  return !ec && address.is_loopback();
}

// --- ServiceListener ---
//
// Results of co_await are taken out of their tuples by hand: GCC 12 mishandles the hidden
// object of a structured binding in a coroutine.

struct ServiceListener::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor ex, ServiceHandler& h, ListenerOptions o)
      : loop(ex), handler(h), options(std::move(o)), acceptor(ex) {}

  // Keeps `conn` in the set that shutdown aborts, for the lifetime of the guard.
  class Registration {
   public:
    Registration(Impl& impl, std::shared_ptr<Abortable> conn)
        : impl_(impl), conn_(std::move(conn)) {
      impl_.active.insert(conn_);
      if (impl_.stopping) conn_->abort();
    }
    ~Registration() { release(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void release() {
      if (conn_) impl_.active.erase(conn_);
      conn_.reset();
    }

   private:
    Impl& impl_;
    std::shared_ptr<Abortable> conn_;
  };

  void spawn(Task<> task) { tasks.spawn(loop, std::move(task)); }
  Task<> accept_loop();
  template <class Stream>
  Task<> serve_http(std::shared_ptr<HttpConnection<Stream>> conn);
  template <class Stream>
  Task<> serve_websocket(Stream stream, http::request<http::string_body> req,
                         UpgradeVerdict verdict);
  template <class Stream>
  static Task<> run_writer(std::shared_ptr<Peer<Stream>> peer, ServiceHandler& handler) {
    co_await peer->write_loop(handler);
  }

  Executor loop;
  ServiceHandler& handler;
  const ListenerOptions options;
  tcp::acceptor acceptor;
  std::unordered_set<std::shared_ptr<Abortable>> active;
  TaskGroup tasks;
  std::uint64_t next_peer = 1;
  bool stopping = false;
};

Task<> ServiceListener::Impl::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto accepted = co_await acceptor.async_accept(use_tuple);
    error_code ec = std::get<0>(accepted);
    tcp::socket socket = std::move(std::get<1>(accepted));
    if (ec) {
      if (stopping || is_cancellation(ec)) co_return;
      // Out of descriptors and the like: the listener goes on once the peak has passed.
      log::get("corvane-dev-service")->warn("Accept failed: {}", ec.message());
      asio::steady_timer pause(loop, std::chrono::milliseconds(100));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (options.tls) {
      spawn(serve_http(std::make_shared<HttpConnection<TlsStream>>(
          TlsStream(beast::tcp_stream(std::move(socket)), *options.tls))));
    } else {
      spawn(serve_http(
          std::make_shared<HttpConnection<PlainStream>>(PlainStream(std::move(socket)))));
    }
  }
}

template <class Stream>
Task<> ServiceListener::Impl::serve_http(std::shared_ptr<HttpConnection<Stream>> conn) {
  auto self = shared_from_this();
  Registration registration(*this, conn);
  auto& lowest = beast::get_lowest_layer(conn->stream);
  if constexpr (is_tls<Stream>) {
    lowest.expires_after(options.handshake_timeout);
    error_code ec =
        std::get<0>(co_await conn->stream.async_handshake(ssl::stream_base::server, use_tuple));
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(options.max_body_bytes);
    // A request must arrive whole in time; an idle keep-alive connection ends the same way.
    lowest.expires_after(options.request_timeout);
    error_code ec = std::get<0>(co_await http::async_read(conn->stream, buffer, parser, use_tuple));
    if (ec == http::error::body_limit) {
      http::response<http::string_body> res{http::status::payload_too_large, 11};
      finish_response(res, ServiceAnswer{});
      res.body() = R"({"detail":"Request body too large"})";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(conn->stream, res, use_tuple);
      break;
    }
    if (ec) break;
    lowest.expires_never();
    http::request<http::string_body> req = parser.release();
    ServiceRequest rec = request_of(req);

    if (websocket::is_upgrade(req)) {
      UpgradeVerdict verdict = handler.on_upgrade(rec);
      if (verdict.status == 101) {
        registration.release();
        co_await serve_websocket<Stream>(std::move(conn->stream), std::move(req),
                                         std::move(verdict));
        co_return;
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(verdict.status));
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(verdict.body);
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(conn->stream, res, use_tuple);
      break;
    }

    ServiceAnswer answer;
    try {
      answer = co_await handler.on_request(rec);
    } catch (const std::exception& e) {
      if (conn->aborted || is_cancellation(e)) break;
      log::get("corvane-dev-service")
          ->error("Error answering {} {}: {}", rec.method, rec.path(), e.what());
      answer = ServiceAnswer{500, R"({"detail":"Internal error"})"};
    }
    if (conn->aborted) break;
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(answer.status));
    finish_response(res, answer);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(answer.body);
    res.prepare_payload();
    lowest.expires_after(options.request_timeout);
    error_code wec = std::get<0>(co_await http::async_write(conn->stream, res, use_tuple));
    if (wec || !res.keep_alive()) break;
  }
  if (conn->aborted) co_return;
  error_code ignored;
  if constexpr (is_tls<Stream>) {
    // Say goodbye properly, but never wait long for a peer that has gone.
    lowest.expires_after(std::chrono::seconds(1));
    co_await conn->stream.async_shutdown(use_tuple);
  } else {
    conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

template <class Stream>
Task<> ServiceListener::Impl::serve_websocket(Stream stream, http::request<http::string_body> req,
                                              UpgradeVerdict verdict) {
  auto self = shared_from_this();
  auto peer = std::make_shared<Peer<Stream>>(next_peer++, request_of(req), std::move(stream));
  Registration registration(*this, peer);
  auto& ws = peer->ws();
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = options.handshake_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(options.max_message_bytes);
  if (options.write_buffer_bytes) ws.write_buffer_bytes(options.write_buffer_bytes);
  // Noted when the close frame arrives, not when the read ends: the answer may wait behind a
  // long write, and by then the peer may have moved on.
  ws.control_callback(
      [this, &ws, raw = peer.get()](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close) {
          auto code = ws.reason().code;
          // A close frame without a code reads as 1005 (no status received).
          handler.on_close_frame(*raw, code == websocket::close_code::none ? 1005 : code);
        }
      });
  if (!verdict.subprotocol.empty()) {
    ws.set_option(websocket::stream_base::decorator(
        [protocol = verdict.subprotocol](websocket::response_type& res) {
          res.set(http::field::sec_websocket_protocol, protocol);
        }));
  }
  handler.on_open(peer);
  error_code ec = std::get<0>(co_await ws.async_accept(req, use_tuple));
  if (!ec) {
    spawn(run_writer(peer, handler));
    handler.on_accepted(*peer);
    try {
      beast::flat_buffer buffer;
      while (peer->open()) {
        co_await handler.before_read(*peer);
        auto read = co_await ws.async_read(buffer, use_tuple);
        if (std::get<0>(read)) break;
        std::string data = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        co_await handler.on_message(peer, std::move(data), !ws.got_text());
      }
    } catch (const std::exception& e) {
      if (!is_cancellation(e))
        log::get("corvane-dev-service")->error("WebSocket handler failed: {}", e.what());
    }
  }
  peer->finish();
  handler.on_closed(peer);
}

ServiceListener::ServiceListener(Executor loop, ServiceHandler& handler, ListenerOptions options)
    : impl_(std::make_shared<Impl>(loop, handler, std::move(options))) {}

ServiceListener::~ServiceListener() {
  impl_->stopping = true;
  error_code ignored;
  impl_->acceptor.close(ignored);
  for (const auto& conn : impl_->active) conn->abort();
}

void ServiceListener::open() {
  const auto& host = impl_->options.host;
  if (!is_loopback_address(host))
    throw std::invalid_argument("only a loopback address may be served: " + host);
  tcp::resolver resolver(impl_->loop);
  auto results =
      resolver.resolve(host, std::to_string(impl_->options.port), tcp::resolver::numeric_service);
  tcp::endpoint endpoint = results.begin()->endpoint();
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = acceptor.local_endpoint().port();
}

void ServiceListener::start() { impl_->spawn(impl_->accept_loop()); }

Task<> ServiceListener::shutdown() {
  auto impl = impl_;
  impl->stopping = true;
  error_code ignored;
  impl->acceptor.close(ignored);
  // Copied: aborting ends tasks, and their registrations leave the set meanwhile.
  std::vector<std::shared_ptr<Abortable>> open(impl->active.begin(), impl->active.end());
  for (const auto& conn : open) conn->abort();
  impl->tasks.cancel_all();
  co_await impl->tasks.join();
}

}  // namespace corvane
