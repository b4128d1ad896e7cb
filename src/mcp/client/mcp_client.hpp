#pragma once
// Our MCP client (Model Context Protocol) for a map of servers: local ones spoken to over stdio,
// remote ones over Streamable HTTP, each in the protocol era it speaks (2026-07-28, or an older
// revision that opens with "initialize").
//
// Servers start (or open their session) on first use and stay up between calls, so a call on a
// warm server costs one round trip; a server that exited starts again on its next use, a remote
// one that lost its session gets a new one. With one server its tools
// keep their own names; with several, each is listed and called as "{server id}_{tool}" (the
// ids handed in hold no "_", so the first "_" routes a call back to its server).
//
// Owned through a shared_ptr by whoever uses it (the MCP collector, and each running call).
// Bound to the loop it was created for: its servers, handlers and tasks live there. The
// coroutines below may be awaited from any loop; they run on the client's loop. Destroy the
// client before its loop goes away.

#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "mcp/client/mcp_types.hpp"

namespace corvane::mcp {

class McpClient {
 public:
  McpClient(Executor ex, std::vector<ServerLaunch> servers, McpHandlers handlers,
            ClientOptions options = {});
  // From a configuration object {"mcpServers": {id: entry, ...}}.
  McpClient(Executor ex, const Json& config, McpHandlers handlers, ClientOptions options = {});
  ~McpClient();  // closes
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;

  // The configured server ids, in configuration order. Any thread.
  const std::vector<std::string>& server_ids() const { return ids_; }

  // Every tool of every server, tool objects as the servers list them, names as described
  // above. With several servers, one that cannot be reached is logged and left out; the call
  // fails only when none answers.
  Task<std::vector<Json>> list_tools();

  // What one server offers, or why it cannot be used.
  struct ServerTools {
    std::string server_id;
    std::vector<Json> tools;  // named as `list_tools` names them
    std::string error;        // empty when listed
  };
  // The tools of each server in configuration order, failures included (none is thrown).
  Task<std::vector<ServerTools>> list_tools_by_server();
  // The tools of one server (named as `list_tools` names them). Throws when it cannot list.
  Task<std::vector<Json>> list_tools_of(std::string server_id);

  // Any request to one server, for what has no call of its own (prompts, resources).
  Task<Json> request(std::string server_id, std::string method, Json params);

  // The "tools/call" result object of the server (isError is the caller's to judge).
  Task<Json> call_tool(std::string name, Json arguments);

  // Ids of the servers whose process is running. Any thread.
  std::vector<std::string> running_server_ids() const;

  // Fails what is in flight and ends every server in the background: input closed, then
  // SIGTERM and SIGKILL to its process group, `shutdown_grace` apart. Any thread.
  void close();

  Executor executor() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::vector<std::string> ids_;
};

}  // namespace corvane::mcp
