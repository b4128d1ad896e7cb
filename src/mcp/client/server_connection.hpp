#pragma once
// One configured MCP server spoken to over stdio: its process (started on first use, started
// again on the next use after it exited), the handshake, requests with time-outs, and what the
// server sends of its own accord.
//
// Owned by the MCP client (shared with the tasks that read the server's output); every member
// is used on the client's loop only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "mcp/client/mcp_types.hpp"

namespace corvane::mcp {

// Protocol versions accepted in the server's answer to "initialize"; the first is offered.
extern const std::vector<std::string> supported_protocol_versions;

// The environment of a server: a few of ours (never all: ours may hold the user's API key)
// plus the entry's own. "K=V" texts.
std::vector<std::string> server_environment(const ServerSpec& spec);

// The executable for `command`, searched in `path_value` when it has no "/". Throws Error
// naming the command and the PATH searched.
std::string resolve_command(const std::string& server_id, const std::string& command,
                            const std::string& path_value);

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  ServerConnection(Executor ex, ServerSpec spec, McpHandlers handlers, ClientOptions options);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  const std::string& id() const { return spec_.id; }

  // Starts the server if it is not running, then sends one request and returns its result.
  // Throws Error on a JSON-RPC error answer, a time-out, the server's exit, or a failed start.
  Task<Json> request(std::string method, Json params);

  // Every tool of the server, following "nextCursor".
  Task<std::vector<Json>> list_tools();

  // The "tools/call" result object.
  Task<Json> call_tool(const std::string& name, Json arguments);

  // Whether a process of this server is running and past its handshake. Any thread.
  bool running() const;

  // Fails what is in flight, closes the server's input, then ends its process group by
  // escalating signals in the background. No restart afterwards.
  void close();

  // Protocol version agreed in the last handshake (empty before one).
  const std::string& protocol_version() const { return protocol_version_; }

 private:
  struct Link;
  Task<std::shared_ptr<Link>> ensure_link();
  Task<std::shared_ptr<Link>> start_link();

  Executor ex_;
  ServerSpec spec_;
  McpHandlers handlers_;
  ClientOptions options_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<Link> starting_;  // during its handshake
  AsyncMutex start_mutex_;
  std::uint64_t start_attempts_ = 0;
  std::string last_start_error_;
  std::string protocol_version_;
  bool closed_ = false;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace corvane::mcp
