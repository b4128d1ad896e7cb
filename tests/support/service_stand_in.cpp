#include "support/service_stand_in.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/loop.hpp"
#include "devservice/service_protocol.hpp"
#include "support/test_ca.hpp"

namespace corvane::testing {

namespace {

namespace ssl = asio::ssl;
using boost::system::error_code;

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Far above what the edge may send in one message, so the stand-in never limits it.
constexpr std::size_t max_incoming = std::size_t{256} * 1024 * 1024;

}  // namespace

// --- the server ---
//
// The shared listener serves HTTP and WebSocket; this handler adds the scripting and records
// what arrives. Handler calls run on the stand-in's loop thread; what tests read is under `mu_`.

struct ServiceStandIn::Impl final : ServiceHandler {
  Impl(ServiceStandIn& owner, Options options);
  ~Impl() override;

  // Runs `fn` on the loop and waits for it; runs it at once when already on the loop.
  void run_on_loop(const std::function<void()>& fn);
  void enqueue(const std::function<void(ServicePeer&)>& op);

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, pred);
  }

  Task<ServiceAnswer> on_request(const ServiceRequest& request) override;
  UpgradeVerdict on_upgrade(const ServiceRequest& request) override;
  void on_open(std::shared_ptr<ServicePeer> peer) override;
  void on_accepted(ServicePeer& peer) override;
  Task<> before_read(ServicePeer& peer) override;
  Task<> on_message(std::shared_ptr<ServicePeer> peer, std::string data, bool binary) override;
  void on_close_frame(ServicePeer& peer, int code) override;
  void on_closed(std::shared_ptr<ServicePeer> peer) override;

  // Declared first: the loop's io_context must outlive every I/O object below.
  LoopThread loop_{"stand-in"};
  ServiceStandIn& owner_;
  const Options options_;
  std::unique_ptr<ServiceListener> listener_;
  unsigned short port_ = 0;

  // Loop only.
  std::shared_ptr<ServicePeer> current_;  // the latest accepted WebSocket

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
    : owner_(owner), options_(options) {
  ListenerOptions lo;
  lo.host = "127.0.0.1";
  lo.port = 0;
  lo.max_message_bytes = max_incoming;
  lo.max_body_bytes = max_incoming;
  // Large test messages go out in 64 KiB frames rather than thousands of 4 KiB ones, yet a
  // peer that refuses one mid-way leaves no long write behind: a write that its closing
  // breaks would fail the stream before the close frame it sent was read.
  lo.write_buffer_bytes = 64 * 1024;
  // Tests hold requests open on purpose; only shutdown ends them.
  lo.request_timeout = std::chrono::hours(1);
  if (options_.tls) {
    const TestCertificates& certs = test_certificates();
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls->use_certificate_chain(asio::buffer(certs.server_cert_pem));
    tls->use_private_key(asio::buffer(certs.server_key_pem), ssl::context::pem);
    lo.tls = std::move(tls);
  }
  run_on_loop([&] {
    listener_ = std::make_unique<ServiceListener>(loop_.executor(), *this, lo);
    listener_->open();
    port_ = listener_->port();
    listener_->start();
  });
}

ServiceStandIn::Impl::~Impl() {
  std::promise<void> idle;
  auto idle_future = idle.get_future();
  asio::post(loop_.executor(), [&] {
    current_.reset();
    asio::co_spawn(loop_.executor(), listener_->shutdown(),
                   [&idle](const std::exception_ptr&) { idle.set_value(); });
  });
  if (idle_future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    std::fprintf(stderr, "service stand-in: tasks still running at shutdown\n");
  loop_.stop();
  loop_.join();
  listener_.reset();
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

void ServiceStandIn::Impl::enqueue(const std::function<void(ServicePeer&)>& op) {
  {
    std::lock_guard lock(mu_);
    if (!ever_connected_) throw std::logic_error("service stand-in: no edge has connected");
  }
  run_on_loop([&] {
    if (current_) op(*current_);
  });
}

Task<ServiceAnswer> ServiceStandIn::Impl::on_request(const ServiceRequest& request) {
  RestReply reply{404, R"({"detail":"Not Found"})"};
  {
    std::lock_guard lock(mu_);
    auto it = rest_script_.find(upper(request.method) + " " + request.path());
    if (it != rest_script_.end()) reply = it->second;
    rest_log_.push_back(request);
  }
  cv_.notify_all();
  if (reply.never_answer) {
    // Held until the stand-in stops, which cancels the wait.
    asio::steady_timer forever(loop_.executor(), asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }
  if (reply.delay.count() > 0) co_await sleep_for(reply.delay);
  co_return ServiceAnswer{reply.status, std::move(reply.body), std::move(reply.content_type)};
}

UpgradeVerdict ServiceStandIn::Impl::on_upgrade(const ServiceRequest& request) {
  int status;
  {
    std::lock_guard lock(mu_);
    upgrade_log_.push_back(request);
    status = handshake_status_;
  }
  cv_.notify_all();
  if (status != 101)
    return UpgradeVerdict{status, {}, R"({"detail":"WebSocket handshake refused"})"};
  return UpgradeVerdict{101, service::first_subprotocol(request), {}};
}

void ServiceStandIn::Impl::on_open(std::shared_ptr<ServicePeer> peer) {
  // Known before the edge sees the answer, so a test may speak as soon as its client is in.
  current_ = std::move(peer);
  std::lock_guard lock(mu_);
  ever_connected_ = true;
}

void ServiceStandIn::Impl::on_accepted(ServicePeer&) {
  std::function<void(ServiceStandIn&)> script;
  {
    std::lock_guard lock(mu_);
    ++connections_;
    last_close_code_.reset();
    script = on_connect_;
  }
  cv_.notify_all();
  if (script) {
    try {
      script(owner_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "service stand-in: on-connect script failed: %s\n", e.what());
    }
  }
}

Task<> ServiceStandIn::Impl::before_read(ServicePeer&) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = read_delay_;
  }
  if (delay.count() > 0) co_await sleep_for(delay);
}

Task<> ServiceStandIn::Impl::on_message(std::shared_ptr<ServicePeer>, std::string data, bool) {
  const std::size_t n = data.size();
  if (options_.keep_messages) {
    Json message = Json::parse(data, nullptr, false);
    if (message.is_discarded()) message = nullptr;
    std::lock_guard lock(mu_);
    received_.push_back(std::move(message));
    received_raw_.push_back(std::move(data));
  }
  {
    std::lock_guard lock(mu_);
    ++received_count_;
    received_bytes_ += n;
  }
  cv_.notify_all();
  co_return;
}

void ServiceStandIn::Impl::on_close_frame(ServicePeer&, int code) {
  std::lock_guard lock(mu_);
  last_close_code_ = code;
}

void ServiceStandIn::Impl::on_closed(std::shared_ptr<ServicePeer>) {
  {
    std::lock_guard lock(mu_);
    ++disconnections_;
  }
  cv_.notify_all();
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
  impl_->enqueue([&](ServicePeer& peer) { peer.send_text(std::move(text)); });
}

void ServiceStandIn::send_binary(std::string data) {
  impl_->enqueue([&](ServicePeer& peer) { peer.send_binary(std::move(data)); });
}

void ServiceStandIn::close(int code) {
  impl_->enqueue([&](ServicePeer& peer) { peer.close(code); });
}

void ServiceStandIn::drop() {
  impl_->enqueue([](ServicePeer& peer) { peer.drop(); });
}

void ServiceStandIn::send_raw(std::string bytes) {
  impl_->enqueue([&](ServicePeer& peer) { peer.send_raw(std::move(bytes)); });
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

std::vector<Json> ServiceStandIn::take_received() {
  std::lock_guard lock(impl_->mu_);
  std::vector<Json> taken;
  taken.swap(impl_->received_);
  impl_->received_raw_.clear();
  return taken;
}

void serve_edge_with_workspaces(ServiceStandIn& service, Json paths) {
  service.on_rest("PATCH", "/api/v1/edges/E1", RestReply{200, "{}"});
  service.set_on_connect([paths = std::move(paths)](ServiceStandIn& s) {
    s.send(service::connected_edge_msg("E1", "U1"));
    s.send(service::config_update_msg("", Json{{"workspacepaths", paths}}));
  });
}

}  // namespace corvane::testing
