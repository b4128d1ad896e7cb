#include "sidecar/hooks.hpp"

#include <boost/system/system_error.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "edge/edge.hpp"
#include "mcp/mcp_collector.hpp"
#include "mcp/mcp_log_handler.hpp"
#include "sidecar/edge_lifecycle.hpp"
#include "sidecar/events.hpp"
#include "sidecar/methods.hpp"
#include "sidecar/server.hpp"
#include "state/edge_config.hpp"
#include "wire/jsonrpc.hpp"
#include "workspace/sync_hooks.hpp"

namespace corvane {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = log::get("ws_sidecar");
  return log;
}

// Tells the front ends what every sync manager of the process does. Called on the managers'
// loop; builds each event there (the file's size included) and only posts it.
class SidecarFileSyncObserver final : public FileSyncObserver {
 public:
  explicit SidecarFileSyncObserver(std::weak_ptr<EventSink> sink) : sink_(std::move(sink)) {}

  void file_synced(const std::string& workspace_dir, const std::string& action,
                   const std::string& path) override {
    try {
      std::optional<std::uintmax_t> size;
      std::error_code ec;
      if (std::filesystem::is_regular_file(path, ec)) {
        auto bytes = std::filesystem::file_size(path, ec);
        if (!ec) size = bytes;
      }
      post_event(sink_, events::file_sync(action, path, workspace_dir, size));
    } catch (const std::exception& e) {
      logger()->error("Error in sync_file_hook: {}", e.what());
    }
  }

  void file_deleting(const std::string& workspace_dir, const std::string& path) override {
    post_event(sink_, events::file_sync("delete", path, workspace_dir, std::nullopt));
  }

  void sync_completed(const std::string& workspace_dir, std::size_t file_count) override {
    post_event(sink_, events::file_sync_complete(workspace_dir, file_count));
  }

 private:
  std::weak_ptr<EventSink> sink_;
};

Task<> active_workspaces_changed(std::weak_ptr<EventSink> sink) {
  // The keys as they are now, whatever the change was.
  post_event(sink, events::active_workspaces(active_sync_managers()->keys()));
  co_return;
}

Task<> config_changed(std::weak_ptr<EventSink> sink, std::weak_ptr<JsonDictionary> config) {
  auto record = config.lock();
  if (!record) co_return;
  // The whole record as it is now, not only the changed fields.
  post_event(sink, events::config_update(record->safe_value()));
}

// Runs `attach` as a task on the sidecar's loop, after the method has replied.
Task<> register_later(std::function<void()> attach, std::string failure_prefix) {
  try {
    attach();
  } catch (const std::exception& e) {
    logger()->error("{}{}", failure_prefix, e.what());
  }
  co_return;
}

Json start_registration(WebSocketSidecar& sidecar, std::function<void()> attach,
                        const char* registered, const char* failure_prefix) {
  try {
    spawn_detached(sidecar.executor(), register_later(std::move(attach), failure_prefix),
                   "ws_sidecar");
    return rpc::create_rpc_response(true, registered);
  } catch (const std::exception& e) {
    logger()->error("{}{}", failure_prefix, e.what());
    return rpc::create_rpc_response(false, e.what());
  }
}

Task<> refresh_mcp_config_task(std::weak_ptr<EventSink> sink,
                               std::shared_ptr<MCPCollector> collector, std::string config_path) {
  const auto& log = logger();
  std::string failure;
  try {
    Json loaded = co_await collector->load_from_file(config_path);
    log->info("Successfully refreshed MCP config from: {}", config_path);
    post_event(sink, events::mcp_config_refreshed(config_path, loaded.size()));
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) {
    log->error("Error in async MCP config refresh: {}", failure);
    post_event(sink, events::mcp_config_refresh_error(config_path, failure));
  }
}

}  // namespace

// --- attachments ------------------------------------------------------------------------------

void register_file_sync_hooks_internal(const std::shared_ptr<EventSink>& sink) {
  set_file_sync_observer(std::make_shared<SidecarFileSyncObserver>(sink));
}

void register_active_workspaces_hooks_internal(const std::shared_ptr<EventSink>& sink) {
  std::weak_ptr<EventSink> weak = sink;
  active_sync_managers()->subscribe_async(
      [weak](const ActiveSyncManagers::Map&) { return active_workspaces_changed(weak); },
      WORKSPACES_HOOK_NAME);
}

void register_edge_config_hooks_internal(const std::shared_ptr<EventSink>& sink,
                                         CorvaneEdge* edge) {
  if (!edge) throw Error("Client not initialized");
  std::weak_ptr<EventSink> weak = sink;
  std::shared_ptr<JsonDictionary> config = edge->edge_config().config;
  std::weak_ptr<JsonDictionary> weak_config = config;
  config->subscribe_async(
      [weak, weak_config](const Json&) { return config_changed(weak, weak_config); },
      CONFIG_HOOK_NAME);
}

void register_mcp_hooks_internal(const std::shared_ptr<EventSink>& sink) {
  std::weak_ptr<EventSink> weak = sink;
  set_mcp_callback([weak](const Json& record) { post_event(weak, events::mcp(record)); });
}

void register_all_hooks(const std::shared_ptr<EventSink>& sink, CorvaneEdge& edge) {
  const auto& log = logger();
  setup_edge_hooks(sink, edge);
  try {
    register_file_sync_hooks_internal(sink);
    log->info("Frontend file sync hooks registered");
  } catch (const std::exception& e) {
    log->warn("Failed to register file sync hooks: {}", e.what());
  }
  try {
    register_active_workspaces_hooks_internal(sink);
    log->info("Frontend active workspaces hooks registered");
  } catch (const std::exception& e) {
    log->warn("Failed to register active workspaces hooks: {}", e.what());
  }
  try {
    register_edge_config_hooks_internal(sink, &edge);
    log->info("Frontend edge config hooks registered");
  } catch (const std::exception& e) {
    log->warn("Failed to register edge config hooks: {}", e.what());
  }
  try {
    register_mcp_hooks_internal(sink);
    log->info("Frontend MCP tool call hooks registered");
  } catch (const std::exception& e) {
    log->warn("Failed to register MCP hooks: {}", e.what());
  }
}

// --- the front ends' methods ------------------------------------------------------------------

Task<Json> register_file_sync_hooks(WebSocketSidecar& sidecar, Json) {
  auto sink = sidecar.lifecycle().sink();
  co_return start_registration(
      sidecar, [sink] { register_file_sync_hooks_internal(sink); },
      "Frontend file sync hooks registered", "Error registering file sync hooks: ");
}

Task<Json> register_active_workspaces_hooks(WebSocketSidecar& sidecar, Json) {
  auto sink = sidecar.lifecycle().sink();
  co_return start_registration(
      sidecar, [sink] { register_active_workspaces_hooks_internal(sink); },
      "Active workspaces hooks registered", "Error registering active workspaces hooks: ");
}

Task<Json> register_edge_config_hooks(WebSocketSidecar& sidecar, Json) {
  auto& lifecycle = sidecar.lifecycle();
  auto sink = lifecycle.sink();
  // The edge is looked up when the registration runs, as a later login may have replaced it.
  co_return start_registration(
      sidecar,
      [sink, &lifecycle] {
        auto edge = lifecycle.todo_edge();
        register_edge_config_hooks_internal(sink, edge.get());
      },
      "Edge config hooks registered", "Error registering edge config hooks: ");
}

Task<Json> refresh_mcp_config(WebSocketSidecar& sidecar, Json params) {
  const auto& log = logger();
  try {
    auto& lifecycle = sidecar.lifecycle();
    auto edge = lifecycle.todo_edge();
    if (!edge) co_return rpc::create_rpc_response(false, "Client not initialized");
    auto collector = edge->mcp_collector();
    edge.reset();
    if (!collector) co_return rpc::create_rpc_response(false, "No MCP collector available");
    std::string config_path;
    if (params.is_object()) {
      Json given = get_or(params, "configPath", nullptr);
      if (!given.is_null() && !given.is_string()) throw Error("configPath must be a text path");
      if (given.is_string()) config_path = given.get<std::string>();
    }
    if (config_path.empty()) config_path = collector->config_file_path().value_or("");
    if (config_path.empty()) co_return rpc::create_rpc_response(false, "No config path available");
    spawn_detached(sidecar.executor(),
                   refresh_mcp_config_task(lifecycle.sink(), collector, config_path), "ws_sidecar");
    co_return rpc::create_rpc_response(true, "Refreshing MCP config from: " + config_path);
  } catch (const std::exception& e) {
    log->error("Error refreshing MCP config: {}", e.what());
    co_return rpc::create_rpc_response(false, e.what());
  }
}

}  // namespace corvane
