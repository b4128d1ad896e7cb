#pragma once
// Relays what MCP servers send besides answers (log messages, notifications, requests, output
// that is not protocol traffic) to the program's log and, as MCP event records, to the one
// process-wide callback that the sidecar installs.

#include <functional>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "mcp/client/mcp_types.hpp"

namespace spdlog {
class logger;
}

namespace corvane {

// Takes one MCP event record; must not block (the sidecar's only posts to its own loop).
using McpEventCallback = std::function<void(const Json& record)>;

// Replaces the process-wide callback; an empty function leaves the slot as it is. Any thread.
void set_mcp_callback(McpEventCallback callback);
// Empties the slot: the callback's one reset point, for tests. Any thread.
void reset_mcp_callback();

// Hands `record` to the callback when one is set. Any thread; a throwing callback is the
// caller's to catch.
void emit_mcp_event(const Json& record);

// The program's severity for an MCP level name (case-insensitive): "critical", "error",
// "warning", "info" or "debug"; unknown names give "info".
std::string mcp_level_severity(const std::string& level);

// Owned by the MCP collector; its handlers are called on the loop that runs the MCP client.
// Holds no mutable state, so it may be shared by several clients.
class MCPLogHandler {
 public:
  MCPLogHandler();

  // One log message: the params of "notifications/message", or any other JSON value.
  void mcp_log_handler(const Json& message) const;
  void mcp_message_handler(const mcp::ServerMessage& message) const;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace corvane
