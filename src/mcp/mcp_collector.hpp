#pragma once
// The edge's MCP collector: follows the edge configuration, loads the MCP file when its path is
// set, rebuilds the MCP client when the server list changes, publishes each server's status and
// tools in "installedMCPs", writes the server list back to the file, and carries out tool calls
// (each reported as a "tool_call" MCP event).
//
// Owned by its edge through a shared_ptr (running calls and subscriber tasks hold one too).
// Driven from the edge's loop and from the sidecar's: its fields sit behind one mutex that is
// never held across a wait, and the MCP client it builds runs on the loop that built it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "mcp/client/mcp_types.hpp"
#include "mcp/mcp_log_handler.hpp"
#include "mcp/tool_change_debouncer.hpp"
#include "state/edge_config.hpp"
#include "state/observable.hpp"

namespace corvane {

namespace mcp {
class McpClient;
}

// Tools grouped by the server that offers them: server id (as written in the file) -> tool
// records, "global" first for tools that no server claims. `servers` is the file's server
// object.
Json group_tools_by_server(const Json& tools, const Json& servers);

// (server id, the tool's own name): the part before the first "_", else "unknown".
std::pair<std::string, std::string> _extract_server_id(const std::string& tool_name);

class MCPCollector : public std::enable_shared_from_this<MCPCollector> {
 public:
  // Creates the collector and subscribes it to the record of `edge_config`. Call on
  // the loop that is to run its subscriber.
  static std::shared_ptr<MCPCollector> create(EdgeConfig& edge_config,
                                              mcp::ClientOptions client_options = {});
  ~MCPCollector();
  MCPCollector(const MCPCollector&) = delete;
  MCPCollector& operator=(const MCPCollector&) = delete;

  // Loads `path` as the MCP file and lists the tools of its servers; server id (as handed to
  // the client) -> true, empty on any failure.
  Task<Json> load_from_file(std::string path);

  // {"result_json", "result"} on success, {"error", "success": false} when the call fails.
  // Throws Error when no client is loaded.
  Task<Json> call_tool(std::string tool_name, Json arguments);

  // Tool records {name, description, inputSchema} of every server. Throws without a client.
  Task<Json> list_tools();

  // Rewrites "installedMCPs" from listed tool records: "READY" for servers with tools (or the
  // only server), "CRASHED" for the others, with the reason in "error" (for a local server
  // that ended, the last lines of its error output). `listing_failed`: no server counts as
  // ready.
  void setInstalledMCPs(const Json& tools, bool listing_failed = false);

  std::optional<std::string> config_file_path() const;
  std::shared_ptr<mcp::McpClient> unified_client() const;
  Json server_id_to_registry_id() const;
  // Ids of the servers whose process is running, for the list of connected servers.
  std::vector<std::string> connected_server_ids() const;

  // A server of the current client announced that its tools changed: its tools are listed
  // again (announcements grouped, see ToolChangeDebouncer) and "installedMCPs" is rewritten as
  // a reload would. Called on the client's loop.
  void tool_list_changed(const std::string& server_id);

  // The steps below are driven by the configuration subscriber; public for tests.
  Task<> _on_config_change(Json change);
  Task<> _reload_tools_and_save();
  void _set_servers_status_optimistically(const Json& content);
  Task<Json> _setup_client_and_tools(Json content);
  static Json _serialize_tools(const std::vector<Json>& tools);
  Json _parse_raw_config_file(const std::string& path) const;
  Json _process_config(const Json& content) const;
  void _save_config_to_file(const Json& content) const;
  void _build_registry_mapping(const Json& content);

 private:
  MCPCollector(EdgeConfig& edge_config, mcp::ClientOptions client_options);
  void _subscribe_to_config_changes();
  static Task<> on_change_task(std::weak_ptr<MCPCollector> weak, Json change);
  static Task<> relist_after_changes(std::weak_ptr<MCPCollector> weak);
  Task<> relist(std::vector<std::string> server_ids);
  std::string registry_id_of(const std::string& server_id) const;

  EdgeConfig edge_config_;  // a holder of the shared record
  std::shared_ptr<JsonDictionary> config_;
  mcp::ClientOptions client_options_;
  std::shared_ptr<MCPLogHandler> log_handler_;
  Unsubscribe unsubscribe_;

  mutable std::mutex mutex_;
  std::shared_ptr<mcp::McpClient> unified_client_;
  std::optional<std::string> config_file_path_;
  Json server_id_to_registry_id_ = Json::object();
  // The last listing of `listed_client_`, per server (ids as handed to the client), and why
  // the servers that could not be listed could not.
  const mcp::McpClient* listed_client_ = nullptr;
  std::vector<std::pair<std::string, std::vector<Json>>> listed_;
  std::map<std::string, std::string> listing_errors_;
  ToolChangeDebouncer changes_;
  bool relisting_ = false;
};

// The edge's step on each confirmed connection: find or create the MCP file and point the
// configuration at it, which makes the collector load it.
void load_mcp_if_exists(EdgeConfig& edge_config);

}  // namespace corvane
