#include "sidecar/edge_lifecycle.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/run_on.hpp"
#include "core/worker_pools.hpp"
#include "edge/config.hpp"
#include "mcp/mcp_config.hpp"
#include "sidecar/events.hpp"
#include "sidecar/hooks.hpp"
#include "sidecar/methods.hpp"
#include "sidecar/server.hpp"
#include "wire/jsonrpc.hpp"
#include "workspace/sync_hooks.hpp"

namespace corvane {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log::get("ws_sidecar");
  return log;
}

// A retired edge's MCP servers get SIGTERM and SIGKILL on its loop, 2 s apart at most.
constexpr auto RETIRED_LOOP_LIMIT = std::chrono::seconds(8);
// An edge that already overran its stop limit gets this long once its loop is told to end.
constexpr auto STRAGGLER_LOOP_LIMIT = std::chrono::seconds(1);

// `text` with every occurrence of `secret` masked, for log lines.
std::string redact(std::string text, const std::string& secret) {
  if (secret.size() < 4) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
    text.replace(pos, secret.size(), "***");
  return text;
}

// One edge with the thread and loop it runs on. Created and retired by the lifecycle on the
// sidecar's loop; `stop_signal` and the edge's own members are used on the edge's loop only; the
// end of `run_edge` is told to any thread through `mutex`.
struct EdgeRunner {
  std::unique_ptr<LoopThread> thread;
  std::shared_ptr<CorvaneEdge> edge;
  asio::cancellation_signal stop_signal;
  Executor sidecar_loop;

  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;  // timers of the sidecar's loop

  explicit EdgeRunner(Executor sidecar) : sidecar_loop(std::move(sidecar)) {}

  // On the edge's loop, when `run_edge` has ended.
  void mark_finished() {
    std::vector<std::shared_ptr<asio::steady_timer>> wake;
    {
      std::lock_guard lock(mutex);
      finished = true;
      wake.swap(waiters);
    }
    cv.notify_all();
    for (auto& t : wake) asio::post(sidecar_loop, [t] { t->cancel(); });
  }
};

}  // namespace

struct EdgeLifecycle::Impl {
  Impl(WebSocketSidecar& s)
      : sidecar(s), loop(s.executor()), sink(std::make_shared<EventSink>(s)) {}

  WebSocketSidecar& sidecar;
  Executor loop;
  std::shared_ptr<EventSink> sink;
  LifecycleOptions options;
  std::shared_ptr<EdgeRunner> current;
  // Retired edges that overran the stop limit; each leaves once its `run_edge` ended.
  std::vector<std::shared_ptr<EdgeRunner>> stragglers;
  // `edge_lock`: only the sidecar's loop takes it, and never waits for it.
  bool edge_lock = false;
  bool stopping = false;
};

namespace {

using Impl = EdgeLifecycle::Impl;

// Holds `edge_lock` and releases it when it goes, on every path.
class EdgeLockGuard {
 public:
  explicit EdgeLockGuard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->edge_lock = true;
  }
  EdgeLockGuard(EdgeLockGuard&& other) noexcept : impl_(std::move(other.impl_)) {}
  EdgeLockGuard& operator=(EdgeLockGuard&&) = delete;
  ~EdgeLockGuard() { release(); }
  void release() {
    if (impl_) impl_->edge_lock = false;
    impl_.reset();
  }

 private:
  std::shared_ptr<Impl> impl_;
};

// --- event builders -------------------------------------------------------------------------

void broadcast_auth_success(EventSink& sink, const std::string& api_key) {
  sink.post(events::auth_success(api_key));
}

Json auth_error_event(std::string message, const std::string& secret) {
  Json event = events::auth_error(std::move(message));
  const auto& log = logger();
  log->error("Broadcasting auth error: {}",
             redact(event["payload"]["message"].get<std::string>(), secret));
  log->error("Auth error event payload: {}", redact(dump_pretty(event, 2), secret));
  return event;
}

// Sends "auth_error" and waits until the sends are done. On the sidecar's loop.
Task<> broadcast_auth_error(std::shared_ptr<Impl> self, std::string message, std::string secret) {
  Json event = auth_error_event(std::move(message), secret);
  co_await self->sidecar.broadcast_event(std::move(event));
}

// From another thread, or without waiting.
void post_auth_error(EventSink& sink, std::string message, const std::string& secret) {
  sink.post(auth_error_event(std::move(message), secret));
}

void broadcast_config_update(EventSink& sink, CorvaneEdge& edge) {
  sink.post(events::config_update(edge.edge_config().config->safe_value()));
}

void broadcast_active_workspaces(EventSink& sink) {
  sink.post(events::active_workspaces(active_sync_managers()->keys()));
}

void send_initial_state_events(EventSink& sink, const std::shared_ptr<CorvaneEdge>& edge) {
  if (!edge) return;
  broadcast_config_update(sink, *edge);
  broadcast_active_workspaces(sink);
}

// --- the edge's thread ------------------------------------------------------------------------

Task<> mirror_message(std::weak_ptr<EventSink> sink, CorvaneEdge::MessageEntry handle,
                      std::string message) {
  Json parsed = parse_json(message, /*allow_exceptions=*/false);
  // Text that is not JSON fails in the edge's own handling, just as without the mirror.
  if (!parsed.is_discarded()) post_event(sink, events::ws_message(std::move(parsed)));
  co_await handle(std::move(message));
}

// On the edge's loop: announces the edge, attaches the hooks and runs it until it gives up.
Task<> run_edge(std::shared_ptr<EventSink> sink, std::shared_ptr<CorvaneEdge> edge) {
  const auto& log = logger();
  std::string failure;
  try {
    broadcast_auth_success(*sink, edge->api_key());
    register_all_hooks(sink, *edge);
    log->info("Starting edge client");
    co_await edge->start();
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    log->error("Error in edge thread: {}", log_text(e));
    failure = e.what();
  }
  if (!failure.empty()) post_auth_error(*sink, failure, edge->api_key());
}

Task<std::shared_ptr<CorvaneEdge>> make_edge(Config config, EdgeOptions options) {
  // Built on its own loop, so the subscriptions it makes start their tasks there.
  co_return std::make_shared<CorvaneEdge>(config, std::move(options));
}

// --- retiring an edge -------------------------------------------------------------------------

// On the sidecar's loop: true once `run_edge` has ended, false when `limit` passed first.
Task<bool> wait_finished(std::shared_ptr<EdgeRunner> r, std::chrono::steady_clock::duration limit) {
  auto timer = std::make_shared<asio::steady_timer>(r->sidecar_loop, limit);
  {
    std::lock_guard lock(r->mutex);
    if (r->finished) co_return true;
    r->waiters.push_back(timer);
  }
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(r->mutex);
  std::erase(r->waiters, timer);
  co_return r->finished;
}

// On the edge's loop: the edge goes, and with it its connection, collector and MCP servers.
void release_edge(EdgeRunner& r) {
  if (r.edge) r.edge->close_mcp_servers();
  r.edge.reset();
}

Task<> release_edge_task(std::shared_ptr<EdgeRunner> r) {
  release_edge(*r);
  co_return;
}

// The loop keeps running until its work is done, so that the edge's MCP servers that ignore the
// end of their input still get SIGTERM and SIGKILL.
void finish_thread(LoopThread& thread) {
  if (!thread.finish(RETIRED_LOOP_LIMIT))
    logger()->warn("The previous edge's loop still had work after {} s; stopped it",
                   std::chrono::duration_cast<std::chrono::seconds>(RETIRED_LOOP_LIMIT).count());
}

// Runs on a worker thread: the join never blocks a loop.
Task<> end_thread(std::shared_ptr<EdgeRunner> r) {
  if (r->thread) {
    finish_thread(*r->thread);
    r->thread.reset();
  }
  co_return;
}

Task<> end_thread_on_worker(std::shared_ptr<EdgeRunner> r) {
  // Built first: GCC 12 destroys a temporary argument of a co_await'ed call twice.
  auto job = end_thread(std::move(r));
  co_await await_on(worker_executor(WorkerPool::thread_join), std::move(job));
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:g}", std::chrono::duration<double>(d).count());
}

// On the sidecar's loop, once `run_edge` ended: the edge goes on its loop, then its thread is
// joined on a worker.
Task<> finish_retired(std::shared_ptr<EdgeRunner> r) {
  auto release = release_edge_task(r);
  co_await await_on(r->thread->executor(), std::move(release));
  co_await end_thread_on_worker(r);
}

// On the sidecar's loop: a straggler leaves once it has stopped after all. While the sidecar
// stops, it is left to the destructor instead, so that this wait does not keep the loop alive.
Task<> reap_straggler(std::weak_ptr<Impl> weak, std::shared_ptr<EdgeRunner> r) {
  for (;;) {
    if (co_await wait_finished(r, std::chrono::hours(1))) break;
    auto self = weak.lock();
    if (!self || self->stopping) co_return;
  }
  auto self = weak.lock();
  if (!self || self->stopping) co_return;
  logger()->info("A previous edge that overran its stop limit has stopped");
  co_await finish_retired(r);
  if (auto still = weak.lock()) std::erase(still->stragglers, r);
}

// On the sidecar's loop: stops the runner's edge, then its thread; the join runs on a worker.
// Waits `edge_stop_limit` at most: an edge that does not stop by then (it ignores its
// cancellation) keeps running on its own thread, and the caller goes on without it.
Task<> retire(std::shared_ptr<Impl> self, std::shared_ptr<EdgeRunner> r) {
  if (!r || !r->thread) co_return;
  auto ex = r->thread->executor();
  asio::post(ex, [r] { r->stop_signal.emit(asio::cancellation_type::terminal); });
  const auto limit = self->options.edge_stop_limit;
  if (!co_await wait_finished(r, limit)) {
    logger()->error(
        "The previous edge did not stop within {} s; going on without it, and it ends "
        "on its own thread",
        seconds_text(limit));
    self->stragglers.push_back(r);
    if (!self->stopping) spawn_detached(self->loop, reap_straggler(self, r), "ws_sidecar");
    co_return;
  }
  co_await finish_retired(r);
}

// Wakes every wait for the stragglers; for the stop, which leaves them to the destructor.
void wake_straggler_waits(Impl& self) {
  for (auto& r : self.stragglers) {
    std::vector<std::shared_ptr<asio::steady_timer>> waiting;
    {
      std::lock_guard lock(r->mutex);
      waiting = r->waiters;
    }
    for (auto& t : waiting) t->cancel();
  }
}

// Off every loop (the sidecar's has stopped): the same, waiting on this thread up to `limit`,
// after which the edge's loop is stopped whatever it still runs.
void retire_blocking(const std::shared_ptr<EdgeRunner>& r,
                     std::chrono::steady_clock::duration limit,
                     std::chrono::steady_clock::duration loop_limit) {
  if (!r || !r->thread) return;
  auto ex = r->thread->executor();
  asio::post(ex, [r] { r->stop_signal.emit(asio::cancellation_type::terminal); });
  bool finished = false;
  {
    std::unique_lock lock(r->mutex);
    finished = r->cv.wait_for(lock, limit, [&] { return r->finished; });
  }
  if (!finished) logger()->error("The edge did not stop in time; ending its thread");
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  asio::post(ex, [r, released] {
    release_edge(*r);
    released->set_value();
  });
  done.wait_for(finished ? loop_limit : STRAGGLER_LOOP_LIMIT);
  if (!r->thread->finish(finished ? loop_limit : STRAGGLER_LOOP_LIMIT))
    logger()->warn("The previous edge's loop still had work; stopped it");
  r->thread.reset();
}

// --- starting an edge -------------------------------------------------------------------------

// On the sidecar's loop; returns once the edge's thread runs.
Task<> start_new_edge(std::shared_ptr<Impl> self, Config config) {
  // Two edges never run at once: the previous one (not connected, or it would not be replaced)
  // stops before the new one starts.
  if (auto previous = std::move(self->current)) co_await retire(self, std::move(previous));
  if (self->stopping) co_return;

  auto runner = std::make_shared<EdgeRunner>(self->loop);
  runner->thread = std::make_unique<LoopThread>("corvane-edge");
  auto ex = runner->thread->executor();
  std::exception_ptr failure;
  try {
    auto making = make_edge(config, self->options.edge);
    runner->edge = co_await await_on(ex, std::move(making));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await end_thread_on_worker(runner);
    std::rethrow_exception(failure);
  }
  self->current = runner;

  std::weak_ptr<EdgeRunner> weak = runner;
  asio::post(ex, [weak, ex, sink = self->sink, edge = runner->edge] {
    auto r = weak.lock();
    if (!r) return;
    asio::co_spawn(ex, run_edge(sink, edge),
                   asio::bind_cancellation_slot(r->stop_signal.slot(), [weak](std::exception_ptr) {
                     if (auto r = weak.lock()) r->mark_finished();
                   }));
  });
}

// Task on the sidecar's loop; holds `edge_lock` (in `guard`) until it ends.
Task<> validate_and_start_edge(std::shared_ptr<Impl> self, Config config, EdgeLockGuard guard) {
  const auto& log = logger();
  std::string failure;
  std::optional<std::string> invalid;
  try {
    std::string api_url = normalize_api_url(config.api_url);
    ValidationResult result =
        co_await validate_api_key_static(api_url, config.api_key, self->options.rest);
    if (!result.valid) {
      invalid = result.error.empty() ? std::string("Invalid API key") : result.error;
      log->error("API key validation failed: {}", redact(*invalid, config.api_key));
    } else if (!self->stopping) {
      log->info("API key validation successful, starting edge");
      co_await start_new_edge(self, config);
    }
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  if (invalid) {
    co_await broadcast_auth_error(self, *invalid, config.api_key);
  } else if (!failure.empty()) {
    std::string text = "Validation error: " + failure;
    log->error("{}", redact(text, config.api_key));
    co_await broadcast_auth_error(self, text, config.api_key);
  }
  guard.release();
}

}  // namespace

// --- EdgeLifecycle ----------------------------------------------------------------------------

EdgeLifecycle::EdgeLifecycle(WebSocketSidecar& sidecar) : impl_(std::make_shared<Impl>(sidecar)) {}

EdgeLifecycle::~EdgeLifecycle() {
  impl_->stopping = true;
  retire_blocking(std::exchange(impl_->current, nullptr), impl_->options.edge_stop_limit,
                  RETIRED_LOOP_LIMIT);
  // They overran their limit once already.
  for (auto& r : std::exchange(impl_->stragglers, {}))
    retire_blocking(r, STRAGGLER_LOOP_LIMIT, RETIRED_LOOP_LIMIT);
  impl_->sink->detach();
}

std::size_t EdgeLifecycle::straggler_count() const { return impl_->stragglers.size(); }

void EdgeLifecycle::set_options(LifecycleOptions options) { impl_->options = std::move(options); }

std::shared_ptr<CorvaneEdge> EdgeLifecycle::todo_edge() const {
  return impl_->current ? impl_->current->edge : nullptr;
}

std::optional<Executor> EdgeLifecycle::edge_executor() const {
  if (!impl_->current || !impl_->current->thread) return std::nullopt;
  return impl_->current->thread->executor();
}

bool EdgeLifecycle::edge_lock_held() const { return impl_->edge_lock; }

const std::shared_ptr<EventSink>& EdgeLifecycle::sink() const { return impl_->sink; }

Task<Json> EdgeLifecycle::login(Json params) {
  auto self = impl_;
  const auto& log = logger();
  std::optional<EdgeLockGuard> guard;
  std::string failure;
  std::string secret;
  try {
    Config config = default_config();
    config.apply_overrides(params);
    secret = config.api_key;
    log->info("Using API URL: {}", config.api_url);
    if (self->stopping) co_return rpc::create_rpc_response(false, "The sidecar is stopping");
    if (self->edge_lock) {
      log->warn("Login refused: an earlier login is still validating its API key");
      co_return rpc::create_rpc_response(false, "Login already in progress");
    }
    guard.emplace(self);
    auto edge = todo_edge();
    if (edge && edge->connected()) {
      if (config.has_same_credentials(edge.get())) {
        log->info("Already connected with the same credentials, sending auth_success");
        broadcast_auth_success(*self->sink, edge->api_key());
        send_initial_state_events(*self->sink, edge);
        guard.reset();
        co_return rpc::create_rpc_response(true, "Already connected with the same credentials");
      }
      log->info("Different credentials provided while already connected - rejecting");
      guard.reset();
      co_return rpc::create_rpc_response(false, "Already connected with different credentials");
    }
    EdgeLockGuard handed_over = std::move(*guard);
    guard.reset();
    spawn_detached(self->loop,
                   validate_and_start_edge(self, std::move(config), std::move(handed_over)),
                   "ws_sidecar");
    co_return rpc::status_record("validating", "Validating API key...");
  } catch (const std::exception& e) {
    failure = std::string("Login error: ") + e.what();
    log_error_with_trace(log, redact(failure, secret), e);
  }
  guard.reset();
  post_auth_error(*self->sink, failure, secret);
  co_return rpc::create_rpc_response(false, failure);
}

Task<Json> EdgeLifecycle::update_edge_config(Json params) {
  const auto& log = logger();
  auto edge = todo_edge();
  if (!edge) co_return rpc::create_rpc_response(false, "Client not initialized");
  if (!truthy(params)) co_return rpc::create_rpc_response(false, "No config updates provided");
  try {
    Json logged = with_secrets_masked(params);
    edge->edge_config().config->update_value(std::move(params));
    log->info("Updated edge config: {}", dump_utf8(logged));
    co_return rpc::create_rpc_response(true, "Edge config updated");
  } catch (const std::exception& e) {
    log->error("Error updating edge config: {}", e.what());
    co_return rpc::create_rpc_response(false, e.what());
  }
}

Task<> EdgeLifecycle::stop() {
  auto self = impl_;
  self->stopping = true;
  wake_straggler_waits(*self);
  if (auto runner = std::move(self->current)) {
    logger()->info("Stopping the edge");
    co_await retire(self, std::move(runner));
  }
}

void setup_edge_hooks(const std::shared_ptr<EventSink>& sink, CorvaneEdge& edge) {
  std::weak_ptr<EventSink> weak = sink;
  auto handle = edge.message_entry();
  if (!handle) throw Error("The edge has no message entry to mirror");
  edge.set_message_entry([weak, handle](std::string message) {
    return mirror_message(weak, handle, std::move(message));
  });
}

Task<> stop_edge(WebSocketSidecar& sidecar) { co_await sidecar.lifecycle().stop(); }

EdgeLifecycle& WebSocketSidecar::lifecycle() {
  if (!lifecycle_) lifecycle_ = std::make_shared<EdgeLifecycle>(*this);
  return *lifecycle_;
}

// --- the front ends' methods ------------------------------------------------------------------

Task<Json> login(WebSocketSidecar& sidecar, Json params) {
  return sidecar.lifecycle().login(std::move(params));
}

Task<Json> update_edge_config(WebSocketSidecar& sidecar, Json params) {
  return sidecar.lifecycle().update_edge_config(std::move(params));
}

}  // namespace corvane
