#pragma once
// The events the sidecar raises towards the front ends: one builder per event type (pure
// functions), and `EventSink`, through which the edge's thread and the process-wide hooks hand
// events to the sidecar's loop.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace corvane {

class WebSocketSidecar;

namespace events {

// Text of an "auth_error" that has no message of its own.
inline constexpr const char* DEFAULT_AUTH_ERROR = "Authentication failed - invalid API key";

Json auth_success(const std::string& api_key);
// An empty message becomes DEFAULT_AUTH_ERROR.
Json auth_error(std::string message);
// `config`: the whole edge configuration record.
Json config_update(Json config);
Json active_workspaces(std::vector<std::string> folders);
// `message`: a service message as parsed.
Json ws_message(Json message);
// Timestamped; `size` only when the file exists.
Json file_sync(const std::string& action, const std::string& path, const std::string& workspace,
               std::optional<std::uintmax_t> size);
Json file_sync_complete(const std::string& workspace, std::size_t file_count);
// "mcp_" + the record's own type ("mcp_event" when it has none), the record as payload.
Json mcp(const Json& record);
Json mcp_config_refreshed(const std::string& config_path, std::size_t servers_loaded);
Json mcp_config_refresh_error(const std::string& config_path, const std::string& error);

}  // namespace events

// Hands events to one sidecar. Shared by the sidecar's edge lifecycle (which owns it) and by the
// hooks it attaches to process-wide sources, which hold it weakly. Any thread; after `detach`
// (the sidecar is going away) events are dropped.
class EventSink {
 public:
  explicit EventSink(WebSocketSidecar& sidecar) : sidecar_(&sidecar) {}
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Posts without waiting; events posted by one thread keep their order.
  void post(Json event);
  void detach();

 private:
  std::mutex mutex_;
  WebSocketSidecar* sidecar_;
};

// Posts through `sink` when it is still there.
void post_event(const std::weak_ptr<EventSink>& sink, Json event);

}  // namespace corvane
