#include "edge/edge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "edge/console.hpp"
#include "edge/dispatch.hpp"
#include "edge/errors.hpp"
#include "edge/fingerprint.hpp"
#include "edge/reconnect.hpp"
#include "edge/ws_client.hpp"
#include "handlers/shell_process.hpp"
#include "mcp/client/mcp_client.hpp"
#include "mcp/mcp_collector.hpp"
#include "wire/messages.hpp"
#include "workspace/sync_hooks.hpp"
#include "workspace/sync_manager.hpp"

namespace corvane {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("corvane-edge"); }

// A header value must not carry control characters: a line break would end the header.
bool sendable_in_header(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

CorvaneEdge::CorvaneEdge(const Config& config, EdgeOptions options)
    : api_url_(normalize_api_url(config.api_url)),
      api_key_(config.api_key),
      debug_(config.debug),
      add_workspace_path_(config.add_workspace_path),
      ws_url_(get_ws_url(api_url_)),
      config_syncable_fields_(CONFIG_SYNCABLE_FIELDS.begin(), CONFIG_SYNCABLE_FIELDS.end()),
      options_(std::move(options)) {
  if (debug_) logger()->set_level(spdlog::level::debug);
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { return sleep_for(d); };
  message_entry_ = [this](std::string message) { return handle_message(std::move(message)); };
  set_up_config_sync();
  // Remote MCP servers are trusted as the service is: the same authorities.
  mcp::ClientOptions mcp_options;
  mcp_options.tls = options_.tls;
  mcp_collector_ = MCPCollector::create(edge_config_, std::move(mcp_options));
  // The sidecar watches the running workspace syncs from its start.
  active_sync_managers();
}

CorvaneEdge::~CorvaneEdge() {
  {
    std::lock_guard lock(config_view_->mutex);
    config_view_->alive = false;
  }
  if (config_unsubscribe_) config_unsubscribe_();
  drop_connection();
}

EdgeConfig& CorvaneEdge::edge_config() { return edge_config_; }

void CorvaneEdge::set_up_config_sync() {
  config_view_ = std::make_shared<ConfigSyncView>();
  config_view_->connected = &connected_;
  config_view_->target = rest_endpoint();
  config_view_->syncable = config_syncable_fields_;
  config_view_->executor = current_executor();
  // The same name as every earlier edge: the newest edge's subscriber replaces theirs.
  config_unsubscribe_ = edge_config_.config->subscribe_async(
      [view = config_view_](const Json& changes) { return on_config_change(view, changes); },
      "edge2backend_on_config_change");
}

Task<> CorvaneEdge::on_config_change(std::shared_ptr<ConfigSyncView> view, Json changes) {
  std::string edge_id;
  bool connected = false;
  RestEndpoint target;
  Json body = Json::object();
  {
    std::lock_guard lock(view->mutex);
    if (!view->alive) co_return;
    edge_id = view->edge_id;
    connected = view->connected->load();
    target = view->target;
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      if (std::find(view->syncable.begin(), view->syncable.end(), it.key()) != view->syncable.end())
        body[it.key()] = it.value();
    }
  }
  auto log = logger();
  std::vector<std::string> changed;
  for (auto it = changes.begin(); it != changes.end(); ++it) changed.push_back(it.key());
  log->info("Edge config changed: {}", quoted_list(changed));
  // A change made without an id or a connection is never sent later.
  if (edge_id.empty() || !connected || body.empty()) co_return;

  bool start_sender = false;
  Executor executor;
  {
    std::lock_guard lock(view->mutex);
    if (!view->alive) co_return;
    view->outbox.push_back({std::move(target), edge_id, std::move(body)});
    start_sender = !view->sending;
    view->sending = true;
    if (view->executor) executor = *view->executor;
  }
  if (!start_sender) co_return;
  if (!executor) executor = co_await asio::this_coro::executor;
  spawn_detached(executor, send_config_patches(view));
}

Task<> CorvaneEdge::send_config_patches(std::shared_ptr<ConfigSyncView> view) {
  auto log = logger();
  for (;;) {
    ConfigSyncView::Patch patch;
    {
      std::lock_guard lock(view->mutex);
      if (!view->alive || view->outbox.empty()) {
        view->sending = false;
        co_return;
      }
      patch = std::move(view->outbox.front());
      view->outbox.pop_front();
    }
    std::vector<std::string> synced;
    for (auto it = patch.body.begin(); it != patch.body.end(); ++it) synced.push_back(it.key());
    bool aborted = false;
    try {
      co_await async_request(std::move(patch.target), "patch", "/api/v1/edges/" + patch.edge_id,
                             std::move(patch.body));
      log->info("Updated edge config on server: {}", quoted_list(synced));
    } catch (const boost::system::system_error& e) {
      aborted = is_cancellation(e);  // the loop is shutting down
      if (!aborted) log->error("Error updating edge config on server: {}", e.what());
    } catch (const std::exception& e) {
      log->error("Error updating edge config on server: {}", e.what());
    }
    if (aborted) {
      std::lock_guard lock(view->mutex);
      view->sending = false;
      view->outbox.clear();
      co_return;
    }
  }
}

RestEndpoint CorvaneEdge::rest_endpoint() const {
  RestOptions rest;
  rest.tls = options_.tls;
  return RestEndpoint{api_url_, api_key_, std::move(rest)};
}

Task<ValidationResult> CorvaneEdge::validate_api_key() const {
  return validate_api_key_static(api_url_, api_key_, rest_endpoint().options);
}

Task<Project> CorvaneEdge::create_project(std::string name, std::string description,
                                          bool is_public) {
  return corvane::create_project(rest_endpoint(), std::move(name), std::move(description),
                                 is_public);
}
Task<Json> CorvaneEdge::list_projects() { return corvane::list_projects(rest_endpoint()); }
Task<Json> CorvaneEdge::delete_project(std::string project_id) {
  return corvane::delete_project(rest_endpoint(), std::move(project_id));
}
Task<Todo> CorvaneEdge::create_todo(std::string project_id, std::string content,
                                    std::optional<Json> agent_settings) {
  return corvane::create_todo(rest_endpoint(), std::move(project_id), std::move(content),
                              std::move(agent_settings));
}
Task<Json> CorvaneEdge::list_todos(std::string project_id) {
  return corvane::list_todos(rest_endpoint(), std::move(project_id));
}
Task<Todo> CorvaneEdge::get_todo(std::string todo_id) {
  return corvane::get_todo(rest_endpoint(), std::move(todo_id));
}
Task<Todo> CorvaneEdge::update_todo_status(std::string todo_id, std::string status) {
  return corvane::update_todo_status(rest_endpoint(), std::move(todo_id), std::move(status));
}
Task<Json> CorvaneEdge::list_agent_settings() {
  return corvane::list_agent_settings(rest_endpoint());
}
Task<AgentSettings> CorvaneEdge::get_agent_settings(std::string agent_settings_id) {
  return corvane::get_agent_settings(rest_endpoint(), std::move(agent_settings_id));
}
Task<Json> CorvaneEdge::add_message(std::string project_id, std::string content,
                                    AgentSettings agent_settings, AddMessageOptions options) {
  return corvane::add_message(rest_endpoint(), std::move(project_id), std::move(content),
                              std::move(agent_settings), std::move(options));
}

std::string CorvaneEdge::generate_fingerprint() {
  std::string fp = generate_machine_fingerprint();
  safe_print(fmt::format("\xF0\x9F\x91\x86 {}{}Generated fingerprint:{} {}", Colors::CYAN,
                         Colors::BOLD, Colors::END, fp));
  fingerprint_ = fp;
  return fp;
}

std::shared_ptr<boost::asio::ssl::context> CorvaneEdge::create_ssl_context() const {
  if (!starts_with(ws_url_, "wss://")) return nullptr;
  return make_client_tls_context(options_.tls);
}

void CorvaneEdge::spawn_task(Executor ex, Task<> task) {
  tasks_.spawn(std::move(ex), std::move(task));
}

Task<> CorvaneEdge::pause(std::chrono::milliseconds d) { co_await options_.sleep(d); }

Task<> CorvaneEdge::stop_all_syncs() {
  // Workspace sync managers end with the connection.
  co_await ::corvane::stop_all_syncs();
}

Task<bool> CorvaneEdge::stop_requested() {
  const bool cancelled = co_await cancel_requested();
  if (cancelled) {
    stop_requested_ = true;
    co_await asio::this_coro::reset_cancellation_state();
  }
  co_return stop_requested_;
}

void CorvaneEdge::close_mcp_servers() {
  if (!mcp_collector_) return;
  if (auto client = mcp_collector_->unified_client()) client->close();
}

void CorvaneEdge::drop_connection() {
  connected_ = false;
  if (auto conn = std::exchange(ws_, nullptr)) conn->abort();
}

Task<> CorvaneEdge::start() {
  if (running_) throw Error("The edge is already running");
  running_ = true;
  stop_requested_ = false;
  // Cancellation is looked at after each step, so that the clean-up can still wait for things.
  bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto log = logger();
  generate_fingerprint();
  ReconnectPolicy policy;

  for (;;) {
    log->info("Connecting to server (attempt {}/{})", policy.attempt() + 1,
              ReconnectPolicy::max_attempts);
    ConnectOutcome outcome = ConnectOutcome::closed;
    std::exception_ptr failure;
    try {
      co_await connect();
    } catch (...) {
      failure = std::current_exception();
    }
    if (co_await stop_requested()) {
      outcome = ConnectOutcome::cancelled;
    } else if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const AuthenticationError& e) {
        log->error("Authentication error: {}", e.what());
        log->error("Stopping reconnection attempts due to authentication failure");
        outcome = ConnectOutcome::authentication_error;
      } catch (const ServerError& e) {
        log->error("Server error: {}", e.what());
        log->error("Stopping reconnection attempts due to server error");
        outcome = ConnectOutcome::server_error;
      } catch (const ConnectionClosed& e) {
        if (e.normal()) {
          log->info("WebSocket connection closed normally: {}", e.what());
          outcome = ConnectOutcome::normal_close_failure;
        } else {
          log->warn("Connection closed unexpectedly: {}", e.what());
          outcome = ConnectOutcome::abnormal_close;
        }
      } catch (const HandshakeRefused& e) {
        log->error("Connection error: {}", e.what());
        if (e.status() == 401 || e.status() == 403) {
          log->error("Authentication/authorization failed. Please check your API key.");
          outcome = ConnectOutcome::handshake_refused;
        } else {
          outcome = ConnectOutcome::other_failure;
        }
      } catch (const std::exception& e) {
        log->error("Connection error: {}", e.what());
        outcome = ConnectOutcome::other_failure;
      } catch (...) {
        log->error("Connection error: {}", "Unknown error");
        outcome = ConnectOutcome::other_failure;
      }
    }

    ReconnectStep step = policy.next(outcome);
    if (step.pause_before_cleanup) {
      co_await stop_all_syncs();
      log->info("Connection closed. Reconnecting in 4 seconds...");
      try {
        co_await pause(*step.pause_before_cleanup);
      } catch (...) {
      }
      if (co_await stop_requested()) step.stop = true;
    }

    // Clean-up after every pass.
    drop_connection();
    log->info("WebSocket disconnected!");
    co_await stop_all_syncs();

    if (step.stop) {
      if (step.gave_up) log->error("Maximum reconnection attempts reached. Giving up.");
      break;
    }
    if (step.pause_after_cleanup) {
      log->info("Reconnecting in {:.1f} seconds...",
                std::chrono::duration<double>(*step.pause_after_cleanup).count());
      try {
        co_await pause(*step.pause_after_cleanup);
      } catch (...) {
      }
      if (co_await stop_requested()) break;
    }
  }

  // Nothing of this edge outlives `start`.
  co_await stop_tasks();
  running_ = false;
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
}

Task<> CorvaneEdge::stop_tasks() {
  // The shell blocks after the requests, so that none starts one behind the stop (e.g. a block
  // that waited for its turn).
  tasks_.cancel_all();
  co_await tasks_.join();
  co_await ShellProcess::stop_all(*this);
}

Task<> CorvaneEdge::connect() {
  auto log = logger();
  if (api_key_.empty()) {
    log->error("No API key available, cannot connect");
    co_return;
  }
  if (!sendable_in_header(api_key_))
    throw Error("The API key contains control characters and cannot be sent");

  std::string url = fmt::format("{}?fingerprint={}", ws_url_, fingerprint_.value_or(""));
  if (debug_) log->info("Connecting to WebSocket: {}", url);

  WsConnectOptions o;
  o.url = url;
  o.subprotocol = api_key_;
  o.tls = create_ssl_context();
  o.read_limit = MAX_INCOMING_MESSAGE_SIZE;
  o.open_timeout = options_.open_timeout;
  o.idle_timeout = options_.idle_timeout;
  auto conn = co_await WsConnection::open(std::move(o));

  ws_ = conn;
  connected_ = true;
  log->info("WebSocket connected");

  std::exception_ptr failure;
  bool transport_ended = false;
  try {
    for (;;) {
      auto message = co_await conn->read();
      if (!message) break;
      // A copy: the entry may be replaced while a message is being handled.
      MessageEntry entry = message_entry_;
      co_await entry(std::move(*message));
    }
  } catch (const ConnectionClosed&) {
    failure = std::current_exception();
    transport_ended = true;
  } catch (...) {
    failure = std::current_exception();
  }

  // The connection is over: from here on sends are dropped, not attempted.
  connected_ = false;
  if (ws_ == conn) ws_.reset();
  if (failure && !transport_ended) {
    // An error raised while handling a message ends the connection with a closing handshake.
    co_await stop_requested();
    co_await conn->close(1000);
  } else {
    conn->abort();
  }
  if (failure) std::rethrow_exception(failure);
}

Task<> CorvaneEdge::handle_message(std::string message) {
  auto log = logger();
  Json data;
  try {
    data = parse_json(message);
  } catch (const Json::parse_error& e) {
    throw Error(fmt::format("Invalid JSON message: {}", e.what()));
  }
  if (!data.is_object()) throw Error("Message is not a JSON object");
  Json type = get_or(data, "type", nullptr);
  Json payload = get_or(data, "payload", Json::object());
  std::string msg_type = py_str(type);
  if (debug_) log->info("Received message type: {}", msg_type);

  if (type == wire::ERROR_TYPE) {
    if (!payload.is_object()) throw Error("Payload of ERROR is not an object");
    std::string error_message = py_str(get_or(payload, "message", "Unknown error"));
    log->error("Server error: {}", error_message);
    if (error_message.find("API key") != std::string::npos ||
        to_lower(error_message).find("authentication") != std::string::npos)
      throw AuthenticationError(error_message);
    throw ServerError(error_message);
  }

  if (type == wire::SR::CONNECTED_EDGE) {
    if (!payload.is_object()) throw Error("Payload of connected_edge is not an object");
    auto id_text = [](const Json& v) { return v.is_null() ? std::string() : py_str(v); };
    edge_id_ = id_text(get_or(payload, "edgeId", ""));
    user_id_ = id_text(get_or(payload, "userId", ""));
    safe_print(fmt::format("{}{}\xF0\x9F\x94\x97 Connected with edge ID: {} and user ID: {}{}",
                           Colors::GREEN, Colors::BOLD, edge_id_, user_id_, Colors::END));
    on_connected_edge(co_await asio::this_coro::executor);
    co_return;
  }

  const Route* route = type.is_string() ? find_route(type.get_ref<const std::string&>()) : nullptr;
  if (!route) {
    log->warn("Unknown message type: {}", msg_type);
    co_return;
  }
  if (route->payload_must_be_object && !payload.is_object())
    throw Error(fmt::format("Payload of {} is not an object", msg_type));
  auto ex = co_await asio::this_coro::executor;
  for (EdgeTask task : route->tasks) spawn_task(ex, task(payload, *this));
}

void CorvaneEdge::on_connected_edge(const Executor& ex) {
  {
    std::lock_guard lock(config_view_->mutex);
    config_view_->edge_id = edge_id_;
  }
  // 1. Edge configuration: the id goes into the record. An unchanged id (a reconnection) tells
  //    nobody, so it causes no request.
  if (!edge_id_.empty())
    edge_config_.config->update_value(Json{{"id", edge_id_}}, "server_connection");
  // 2. MCP: find or create the MCP file; the collector loads it. Dispatch does not wait.
  spawn_task(ex, load_mcp_file());
}

Task<> CorvaneEdge::load_mcp_file() {
  load_mcp_if_exists(edge_config_);
  co_return;
}

Task<> CorvaneEdge::handle_edge_config_update(Json payload) {
  auto log = logger();
  Json received = get_or(payload, "edgeId", nullptr);
  if (truthy(received) && py_str(received) != edge_id_) {
    log->warn("Received config update for different edge: {} vs {} - ignoring", py_str(received),
              edge_id_);
    co_return;
  }
  log->info("Received edge config update for edge {}", edge_id_);
  // Tagged with the edge's own subscription name: what came from the service is not sent back.
  edge_config_.config->update_value(std::move(payload), "edge2backend_on_config_change");

  if (add_workspace_path_) {
    std::string path = *add_workspace_path_;
    log->info("Adding workspace path from CLI: {}", path);
    if (edge_config_.add_workspace_path(path))
      log->info("\u2705 Successfully added workspace path: {}", path);
    else
      log->info("\u2139\ufe0f  Workspace path already exists: {}", path);
    add_workspace_path_.reset();
  }
  log->info("Edge config update processed successfully");
  co_return;
}

Task<> CorvaneEdge::send_response(Json message) {
  auto conn = ws_;
  if (!conn || !connected_) co_return;
  std::string text = dump_ascii(message);
  if (debug_) {
    auto log = logger();
    log->debug("Sending response: {} (size: {} bytes)", py_str(get_or(message, "type", nullptr)),
               text.size());
    if (text.size() > 100'000) log->warn("Large message detected: {} bytes", text.size());
  }
  co_await conn->write(std::move(text));
}

}  // namespace corvane
