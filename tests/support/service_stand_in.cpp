#include "support/service_stand_in.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_set>

#include "core/loop.hpp"
#include "support/test_ca.hpp"

namespace corvane::testing {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Far above what the edge may send in one message, so the stand-in never limits it.
constexpr std::size_t max_incoming = std::size_t{256} * 1024 * 1024;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
template <class Stream>
constexpr bool is_tls = std::is_same_v<Stream, TlsStream>;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

RecordedRequest record_of(const http::request<http::string_body>& req) {
  RecordedRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  rec.body = req.body();
  for (const auto& field : req)
    rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return rec;
}

// The first subprotocol the client offered ("" when none).
std::string first_subprotocol(const http::request<http::string_body>& req) {
  std::string_view offered = req[http::field::sec_websocket_protocol];
  return trim(offered.substr(0, offered.find(',')));
}

// Something the stand-in can end at once when a test drops it or the stand-in stops.
struct Abortable {
  virtual ~Abortable() = default;
  virtual void abort() = 0;
};

// One accepted TCP (or TLS) connection while it speaks HTTP. Shared by the task that serves
// it and the stand-in's set of live connections; loop thread only.
template <class Stream>
struct HttpConnection : Abortable {
  explicit HttpConnection(Stream s) : stream_(std::move(s)), timer_(stream_.get_executor()) {}
  void abort() override {
    aborted_ = true;
    error_code ec;
    beast::get_lowest_layer(stream_).socket().close(ec);
    timer_.cancel();
  }
  Stream stream_;
  asio::steady_timer timer_;  // scripted delays and held answers
  bool aborted_ = false;
};

struct Outgoing {
  enum Kind { text, binary, close, drop, raw } kind;
  std::string data;
  int code = 1000;
};

// The test's side of one WebSocket connection.
struct WsHandle : Abortable {
  virtual void enqueue(Outgoing out) = 0;
};

// One accepted WebSocket connection: a reader task, and a writer task that sends the queued
// messages one after another. Shared by those two tasks, the set of live connections and
// `current_`; loop thread only.
template <class Stream>
struct WsConnection : WsHandle {
  explicit WsConnection(Stream s)
      : ws_(std::move(s)), wake_(ws_.get_executor()), read_timer_(ws_.get_executor()) {}
  void abort() override {
    open_ = false;
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    wake_.cancel();
    read_timer_.cancel();
  }
  void enqueue(Outgoing out) override {
    if (!open_) return;
    queue_.push_back(std::move(out));
    wake_.cancel();
  }
  void finish() {
    open_ = false;
    wake_.cancel();
  }
  websocket::stream<Stream> ws_;
  std::deque<Outgoing> queue_;
  asio::steady_timer wake_;        // the writer waits on it for the queue to fill
  asio::steady_timer read_timer_;  // the pause before each read
  bool open_ = true;
};

}  // namespace

// --- RecordedRequest ---

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// --- the server ---
//
// Results of co_await are taken out of their tuples by hand: GCC 12 mishandles the hidden
// object of a structured binding in a coroutine.

// Everything behind ServiceStandIn. Owned by it; the members marked below belong to the loop
// thread or to whoever holds `mu_`.

struct ServiceStandIn::Impl {
  Impl(ServiceStandIn& owner, Options options);
  ~Impl();

  // Runs `fn` on the loop and waits for it; runs it at once when already on the loop.
  void run_on_loop(const std::function<void()>& fn);
  void enqueue(Outgoing out);

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }

  // Loop-only from here on.
  void spawn(Task<> task);
  Task<> accept_loop();
  template <class Stream>
  Task<> serve_http(std::shared_ptr<HttpConnection<Stream>> conn);
  template <class Stream>
  Task<> serve_websocket(Stream stream, http::request<http::string_body> req);
  template <class Stream>
  Task<> write_loop(std::shared_ptr<WsConnection<Stream>> conn);
  void note_close_frame(std::uint16_t code);

  // Keeps `conn` in the set that shutdown aborts, for the lifetime of the guard.
  class Registration {
   public:
    Registration(Impl& impl, std::shared_ptr<Abortable> conn)
        : impl_(impl), conn_(std::move(conn)) {
      impl_.active_.insert(conn_);
      if (impl_.stopping_) conn_->abort();
    }
    ~Registration() { release(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void release() {
      if (conn_) impl_.active_.erase(conn_);
      conn_.reset();
    }

   private:
    Impl& impl_;
    std::shared_ptr<Abortable> conn_;
  };

  // Declared first: the loop's io_context must outlive every I/O object below.
  LoopThread loop_{"stand-in"};
  ServiceStandIn& owner_;
  const Options options_;
  std::optional<ssl::context> tls_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;

  // Loop only.
  std::unordered_set<std::shared_ptr<Abortable>> active_;
  std::shared_ptr<WsHandle> current_;  // the latest accepted WebSocket
  int live_tasks_ = 0;
  bool stopping_ = false;
  std::function<void()> on_idle_;

  // Shared with the test threads, under `mu_`.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, RestReply> rest_script_;  // "METHOD path"
  std::vector<RecordedRequest> rest_log_;
  std::vector<RecordedRequest> upgrade_log_;
  int handshake_status_ = 101;
  std::function<void(ServiceStandIn&)> on_connect_;
  std::chrono::milliseconds read_delay_{0};
  int connections_ = 0;
  int disconnections_ = 0;
  bool ever_connected_ = false;
  std::optional<int> last_close_code_;
  std::size_t received_count_ = 0;
  std::size_t received_bytes_ = 0;
  std::vector<Json> received_;
  std::vector<std::string> received_raw_;
};

ServiceStandIn::Impl::Impl(ServiceStandIn& owner, Options options)
    : owner_(owner), options_(options), acceptor_(loop_.context()) {
  if (options_.tls) {
    const TestCertificates& certs = test_certificates();
    tls_.emplace(ssl::context::tls_server);
    tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls_->use_certificate_chain(asio::buffer(certs.server_cert_pem));
    tls_->use_private_key(asio::buffer(certs.server_key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::post(loop_.executor(), [this] { spawn(accept_loop()); });
}

ServiceStandIn::Impl::~Impl() {
  std::promise<void> idle;
  auto idle_future = idle.get_future();
  asio::post(loop_.executor(), [&] {
    stopping_ = true;
    error_code ec;
    acceptor_.close(ec);
    auto all = active_;  // abort() does not unregister, but stay safe against it
    for (const auto& conn : all) conn->abort();
    current_.reset();
    if (live_tasks_ == 0) {
      idle.set_value();
    } else {
      on_idle_ = [&idle] { idle.set_value(); };
    }
  });
  if (idle_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    std::fprintf(stderr, "service stand-in: tasks still running at shutdown\n");
  loop_.stop();
  loop_.join();
}

void ServiceStandIn::Impl::run_on_loop(const std::function<void()>& fn) {
  if (std::this_thread::get_id() == loop_.id()) {
    fn();
    return;
  }
  std::packaged_task<void()> task(fn);
  auto done = task.get_future();
  asio::post(loop_.executor(), [&task] { task(); });
  done.get();
}

void ServiceStandIn::Impl::enqueue(Outgoing out) {
  {
    std::lock_guard lock(mu_);
    if (!ever_connected_) throw std::logic_error("service stand-in: no edge has connected");
  }
  run_on_loop([&] {
    if (current_) current_->enqueue(std::move(out));
  });
}

void ServiceStandIn::Impl::spawn(Task<> task) {
  ++live_tasks_;
  asio::co_spawn(loop_.executor(), std::move(task), [this](const std::exception_ptr& ep) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "service stand-in: task failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "service stand-in: task failed\n");
      }
    }
    if (--live_tasks_ == 0 && stopping_ && on_idle_) {
      auto done = std::move(on_idle_);
      on_idle_ = nullptr;
      done();
    }
  });
}

Task<> ServiceStandIn::Impl::accept_loop() {
  for (;;) {
    auto accepted = co_await acceptor_.async_accept(use_tuple);
    error_code ec = std::get<0>(accepted);
    tcp::socket socket = std::move(std::get<1>(accepted));
    if (ec) {
      if (!stopping_) std::fprintf(stderr, "service stand-in: accept: %s\n", ec.message().c_str());
      co_return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls_) {
      spawn(serve_http(std::make_shared<HttpConnection<TlsStream>>(
          TlsStream(beast::tcp_stream(std::move(socket)), *tls_))));
    } else {
      spawn(serve_http(
          std::make_shared<HttpConnection<PlainStream>>(PlainStream(std::move(socket)))));
    }
  }
}

template <class Stream>
Task<> ServiceStandIn::Impl::serve_http(std::shared_ptr<HttpConnection<Stream>> conn) {
  Registration registration(*this, conn);
  if constexpr (is_tls<Stream>) {
    error_code ec =
        std::get<0>(co_await conn->stream_.async_handshake(ssl::stream_base::server, use_tuple));
    if (ec) co_return;
  }
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(max_incoming);
    error_code ec =
        std::get<0>(co_await http::async_read(conn->stream_, buffer, parser, use_tuple));
    if (ec) break;
    http::request<http::string_body> req = parser.release();
    RecordedRequest rec = record_of(req);

    if (websocket::is_upgrade(req)) {
      int status;
      {
        std::lock_guard lock(mu_);
        upgrade_log_.push_back(std::move(rec));
        status = handshake_status_;
      }
      cv_.notify_all();
      if (status == 101) {
        registration.release();
        co_await serve_websocket<Stream>(std::move(conn->stream_), std::move(req));
        co_return;
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(status));
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"detail":"WebSocket handshake refused"})";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(conn->stream_, res, use_tuple);
      break;
    }

    RestReply reply{404, R"({"detail":"Not Found"})"};
    {
      std::lock_guard lock(mu_);
      auto it = rest_script_.find(upper(rec.method) + " " + rec.path());
      if (it != rest_script_.end()) reply = it->second;
      rest_log_.push_back(std::move(rec));
    }
    cv_.notify_all();

    if (reply.never_answer) {
      conn->timer_.expires_at(asio::steady_timer::time_point::max());
      co_await conn->timer_.async_wait(use_tuple);
      break;
    }
    if (reply.delay.count() > 0) {
      conn->timer_.expires_after(reply.delay);
      co_await conn->timer_.async_wait(use_tuple);
      if (conn->aborted_) break;
    }
    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(reply.status));
    res.set(http::field::content_type, reply.content_type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    res.prepare_payload();
    error_code wec = std::get<0>(co_await http::async_write(conn->stream_, res, use_tuple));
    if (wec || !res.keep_alive()) break;
  }
  if (conn->aborted_) co_return;
  error_code ignored;
  if constexpr (is_tls<Stream>) {
    // Say goodbye properly, but never wait long for a peer that has gone.
    beast::get_lowest_layer(conn->stream_).expires_after(std::chrono::seconds(1));
    co_await conn->stream_.async_shutdown(use_tuple);
  } else {
    conn->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
}

template <class Stream>
Task<> ServiceStandIn::Impl::serve_websocket(Stream stream, http::request<http::string_body> req) {
  auto conn = std::make_shared<WsConnection<Stream>>(std::move(stream));
  Registration registration(*this, conn);
  auto& ws = conn->ws_;
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(max_incoming);
  // Large test messages go out in 64 KiB frames rather than thousands of 4 KiB ones, yet a
  // peer that refuses one mid-way leaves no long write behind: a write that its closing
  // breaks would fail the stream before the close frame it sent was read.
  ws.write_buffer_bytes(64 * 1024);
  // Noted when the close frame arrives, not when the read ends: the answer may wait behind a
  // long write, and by then the edge may have moved on.
  ws.control_callback([this, &ws](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close) note_close_frame(ws.reason().code);
  });
  std::string protocol = first_subprotocol(req);
  if (!protocol.empty()) {
    ws.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, protocol);
    }));
  }
  error_code ec = std::get<0>(co_await ws.async_accept(req, use_tuple));
  if (ec) co_return;

  std::function<void(ServiceStandIn&)> script;
  {
    std::lock_guard lock(mu_);
    ++connections_;
    ever_connected_ = true;
    last_close_code_.reset();
    script = on_connect_;
  }
  cv_.notify_all();
  current_ = conn;
  spawn(write_loop(conn));
  if (script) {
    try {
      script(owner_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "service stand-in: on-connect script failed: %s\n", e.what());
    }
  }

  beast::flat_buffer buffer;
  for (;;) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      delay = read_delay_;
    }
    if (delay.count() > 0) {
      conn->read_timer_.expires_after(delay);
      co_await conn->read_timer_.async_wait(use_tuple);
      if (!conn->open_) break;
    }
    auto read = co_await ws.async_read(buffer, use_tuple);
    error_code rec = std::get<0>(read);
    std::size_t n = std::get<1>(read);
    if (rec) break;
    if (options_.keep_messages) {
      std::string text = beast::buffers_to_string(buffer.data());
      Json message = Json::parse(text, nullptr, false);
      if (message.is_discarded()) message = nullptr;
      std::lock_guard lock(mu_);
      received_.push_back(std::move(message));
      received_raw_.push_back(std::move(text));
    }
    {
      std::lock_guard lock(mu_);
      ++received_count_;
      received_bytes_ += n;
    }
    buffer.consume(buffer.size());
    cv_.notify_all();
  }
  conn->finish();
  {
    std::lock_guard lock(mu_);
    ++disconnections_;
  }
  cv_.notify_all();
}

void ServiceStandIn::Impl::note_close_frame(std::uint16_t code) {
  std::lock_guard lock(mu_);
  // A close frame without a code reads as 1005 (no status received).
  last_close_code_ = code == websocket::close_code::none ? 1005 : code;
}

template <class Stream>
Task<> ServiceStandIn::Impl::write_loop(std::shared_ptr<WsConnection<Stream>> conn) {
  bool closing = false;
  while (conn->open_) {
    if (conn->queue_.empty()) {
      conn->wake_.expires_at(asio::steady_timer::time_point::max());
      co_await conn->wake_.async_wait(use_tuple);
      continue;
    }
    Outgoing out = std::move(conn->queue_.front());
    conn->queue_.pop_front();
    switch (out.kind) {
      case Outgoing::text:
      case Outgoing::binary:
        if (closing) break;  // nothing may follow a close frame
        conn->ws_.text(out.kind == Outgoing::text);
        co_await conn->ws_.async_write(asio::buffer(out.data), use_tuple);
        break;
      case Outgoing::close:
        if (closing) break;
        closing = true;
        // Completes without error once the edge's answering close frame has been read.
        if (!std::get<0>(co_await conn->ws_.async_close(
                websocket::close_reason(static_cast<std::uint16_t>(out.code)), use_tuple)))
          note_close_frame(conn->ws_.reason().code);
        break;
      case Outgoing::drop:
        conn->abort();
        break;
      case Outgoing::raw:
        if (closing) break;
        co_await asio::async_write(conn->ws_.next_layer(), asio::buffer(out.data), use_tuple);
        break;
    }
  }
}

// --- ServiceStandIn ---

ServiceStandIn::ServiceStandIn() : ServiceStandIn(Options{}) {}

ServiceStandIn::ServiceStandIn(Options options) : impl_(std::make_unique<Impl>(*this, options)) {}

ServiceStandIn::~ServiceStandIn() = default;

unsigned short ServiceStandIn::port() const { return impl_->port_; }

std::string ServiceStandIn::http_url() const {
  return (impl_->options_.tls ? "https://localhost:" : "http://127.0.0.1:") +
         std::to_string(impl_->port_);
}

std::string ServiceStandIn::ws_url() const {
  return (impl_->options_.tls ? "wss://localhost:" : "ws://127.0.0.1:") +
         std::to_string(impl_->port_) + "/ws/v1/edge";
}

std::string ServiceStandIn::ca_cert_pem() const {
  return impl_->options_.tls ? test_certificates().ca_cert_pem : std::string();
}

void ServiceStandIn::on_rest(const std::string& method, const std::string& path, RestReply reply) {
  std::lock_guard lock(impl_->mu_);
  impl_->rest_script_[upper(method) + " " + path] = std::move(reply);
}

std::vector<RecordedRequest> ServiceStandIn::rest_requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->rest_log_;
}

bool ServiceStandIn::wait_for_rest_requests(std::size_t n,
                                            std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->rest_log_.size() >= n; });
}

void ServiceStandIn::set_handshake_status(int status) {
  std::lock_guard lock(impl_->mu_);
  impl_->handshake_status_ = status;
}

void ServiceStandIn::set_on_connect(std::function<void(ServiceStandIn&)> script) {
  std::lock_guard lock(impl_->mu_);
  impl_->on_connect_ = std::move(script);
}

void ServiceStandIn::set_read_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu_);
  impl_->read_delay_ = delay;
}

std::vector<RecordedRequest> ServiceStandIn::upgrade_requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->upgrade_log_;
}

bool ServiceStandIn::wait_for_upgrade_requests(std::size_t n,
                                               std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->upgrade_log_.size() >= n; });
}

RecordedRequest ServiceStandIn::last_upgrade() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->upgrade_log_.empty() ? RecordedRequest{} : impl_->upgrade_log_.back();
}

int ServiceStandIn::connection_count() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->connections_;
}

bool ServiceStandIn::wait_for_connection(int count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->connections_ >= count; });
}

int ServiceStandIn::disconnection_count() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->disconnections_;
}

bool ServiceStandIn::wait_for_disconnection(int count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->disconnections_ >= count; });
}

std::optional<int> ServiceStandIn::last_close_code() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->last_close_code_;
}

void ServiceStandIn::send(const Json& message) { send_text(dump_utf8(message)); }

void ServiceStandIn::send_text(std::string text) {
  impl_->enqueue({Outgoing::text, std::move(text)});
}

void ServiceStandIn::send_binary(std::string data) {
  impl_->enqueue({Outgoing::binary, std::move(data)});
}

void ServiceStandIn::close(int code) { impl_->enqueue({Outgoing::close, {}, code}); }

void ServiceStandIn::drop() { impl_->enqueue({Outgoing::drop}); }

void ServiceStandIn::send_raw(std::string bytes) {
  impl_->enqueue({Outgoing::raw, std::move(bytes)});
}

std::vector<Json> ServiceStandIn::received() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->received_;
}

std::vector<std::string> ServiceStandIn::received_raw() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->received_raw_;
}

std::size_t ServiceStandIn::received_count() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->received_count_;
}

std::size_t ServiceStandIn::received_bytes() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->received_bytes_;
}

bool ServiceStandIn::wait_for_messages(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->received_count_ >= n; });
}

std::optional<Json> ServiceStandIn::wait_for_type(const std::string& type,
                                                  std::chrono::milliseconds timeout) const {
  return wait_for_message(
      [&](const Json& m) { return m.is_object() && m.value("type", Json()) == type; }, timeout);
}

std::optional<Json> ServiceStandIn::wait_for_message(const std::function<bool(const Json&)>& match,
                                                     std::chrono::milliseconds timeout) const {
  std::optional<Json> found;
  // Each wake-up looks only at what arrived since the last look.
  std::size_t seen = 0;
  impl_->wait(timeout, [&] {
    const auto& all = impl_->received_;
    if (seen > all.size()) seen = 0;  // cleared meanwhile
    for (; seen < all.size(); ++seen) {
      if (match(all[seen])) {
        found = all[seen];
        return true;
      }
    }
    return false;
  });
  return found;
}

void ServiceStandIn::clear_received() {
  std::lock_guard lock(impl_->mu_);
  impl_->received_.clear();
  impl_->received_raw_.clear();
  impl_->received_count_ = 0;
  impl_->received_bytes_ = 0;
}

void serve_edge_with_workspaces(ServiceStandIn& service, Json paths) {
  service.on_rest("PATCH", "/api/v1/edges/E1", RestReply{200, "{}"});
  service.set_on_connect([paths = std::move(paths)](ServiceStandIn& s) {
    Json welcome = Json::object();
    welcome["type"] = "connected_edge";
    welcome["payload"] = Json{{"edgeId", "E1"}, {"userId", "U1"}};
    s.send(welcome);
    Json update = Json::object();
    update["type"] = "edge:config_update";
    update["payload"] = Json::object();
    update["payload"]["workspacepaths"] = paths;
    s.send(update);
  });
}

}  // namespace corvane::testing
