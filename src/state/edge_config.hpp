#pragma once
// The edge configuration record: what the service, the front ends and the edge itself know
// about this edge. It lives in the process-wide observable "edge_config"; every `EdgeConfig`
// holder shares that one observable, so every holder sees the same record and is told of its
// changes. A holder may be used from any thread (the observable serialises access).

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "state/observable.hpp"

namespace corvane {

// The record is an open JSON object: keys beyond the known ones are kept as they arrive.
using EdgeConfigData = Json;
// One entry of "installedMCPs" and one tool of it; open objects as well.
using EdgeMCP = Json;
using MCPTool = Json;

inline constexpr std::string_view EDGE_CONFIG_OBSERVABLE = "edge_config";

// Keys of the record.
namespace edge_config_keys {
inline constexpr std::string_view ID = "id";
inline constexpr std::string_view NAME = "name";
inline constexpr std::string_view WORKSPACE_PATHS = "workspacepaths";
inline constexpr std::string_view INSTALLED_MCPS = "installedMCPs";
inline constexpr std::string_view MCP_JSON = "mcp_json";
inline constexpr std::string_view MCP_CONFIG_PATH = "mcp_config_path";
inline constexpr std::string_view OWNER_ID = "ownerId";
inline constexpr std::string_view STATUS = "status";
inline constexpr std::string_view IS_SHELL_ENABLED = "isShellEnabled";
inline constexpr std::string_view IS_FILE_SYSTEM_ENABLED = "isFileSystemEnabled";
inline constexpr std::string_view CREATED_AT = "createdAt";
}  // namespace edge_config_keys

// The fields the edge reports back to the service when they change.
inline constexpr std::array<std::string_view, 5> CONFIG_SYNCABLE_FIELDS = {
    "workspacepaths", "installedMCPs", "name", "isShellEnabled", "isFileSystemEnabled"};

// The eleven keys with their defaults, in record order.
EdgeConfigData edge_config_defaults();

// The record built from `data`: each of the eleven keys takes its value from `data` when
// present there, else its default. Other keys of `data` are not taken.
EdgeConfigData make_edge_config_data(const Json& data = Json::object());

// Holder of the shared record. Owned by the edge (and by tests); any thread.
class EdgeConfig {
 public:
  // Creates "edge_config" from `data` when it is not registered yet; otherwise uses the
  // registered observable unchanged and `data` is discarded.
  explicit EdgeConfig(const Json& data = Json::object());

  // Appends `path` (compared as exact text) to "workspacepaths"; false when already listed.
  bool add_workspace_path(const std::string& path);

  // Stores the raw MCP configuration as "mcp_json" (no source).
  void set_mcp_json(const Json& mcp_config);

  // The current workspace folders (non-text entries are skipped).
  std::vector<std::string> workspace_paths() const;

  std::shared_ptr<JsonDictionary> config;
};

}  // namespace corvane
