#include "sidecar/events.hpp"

#include "sidecar/server.hpp"
#include "wire/jsonrpc.hpp"

namespace corvane {

namespace events {

Json auth_success(const std::string& api_key) {
  Json payload = Json::object();
  payload["apiKey"] = api_key;
  return rpc::make_event("auth_success", std::move(payload));
}

Json auth_error(std::string message) {
  if (message.empty()) message = DEFAULT_AUTH_ERROR;
  Json payload = Json::object();
  payload["message"] = std::move(message);
  return rpc::make_event("auth_error", std::move(payload));
}

Json config_update(Json config) { return rpc::make_event("edge:config_update", std::move(config)); }

Json active_workspaces(std::vector<std::string> folders) {
  Json list = Json::array();
  for (auto& f : folders) list.push_back(std::move(f));
  Json payload = Json::object();
  payload["activeWorkspaces"] = std::move(list);
  return rpc::make_event("active_workspaces_change", std::move(payload));
}

Json ws_message(Json message) { return rpc::make_event("ws_message", std::move(message)); }

Json file_sync(const std::string& action, const std::string& path, const std::string& workspace,
               std::optional<std::uintmax_t> size) {
  Json payload = Json::object();
  payload["action"] = action;
  payload["path"] = path;
  payload["workspace"] = workspace;
  if (size) payload["size"] = *size;
  return rpc::make_timestamped_event("file_sync", std::move(payload));
}

Json file_sync_complete(const std::string& workspace, std::size_t file_count) {
  Json payload = Json::object();
  payload["workspace"] = workspace;
  payload["file_count"] = file_count;
  return rpc::make_event("file_sync_complete", std::move(payload));
}

Json mcp(const Json& record) {
  std::string type = "mcp_event";
  if (record.is_object()) {
    auto it = record.find("type");
    if (it != record.end() && !it->is_null()) type = "mcp_" + as_text(*it);
  }
  return rpc::make_event(std::move(type), record);
}

Json mcp_config_refreshed(const std::string& config_path, std::size_t servers_loaded) {
  Json payload = Json::object();
  payload["configPath"] = config_path;
  payload["serversLoaded"] = servers_loaded;
  return rpc::make_event("mcp_config_refreshed", std::move(payload));
}

Json mcp_config_refresh_error(const std::string& config_path, const std::string& error) {
  Json payload = Json::object();
  payload["configPath"] = config_path;
  payload["error"] = error;
  return rpc::make_event("mcp_config_refresh_error", std::move(payload));
}

}  // namespace events

void EventSink::post(Json event) {
  std::lock_guard lock(mutex_);
  if (sidecar_) sidecar_->post_event(std::move(event));
}

void EventSink::detach() {
  std::lock_guard lock(mutex_);
  sidecar_ = nullptr;
}

void post_event(const std::weak_ptr<EventSink>& sink, Json event) {
  if (auto s = sink.lock()) s->post(std::move(event));
}

}  // namespace corvane
