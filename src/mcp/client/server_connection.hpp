#pragma once
// One configured MCP server: its runs (a local process, started on first use and again on the
// next use after it exited; or a remote server's session, opened again when the server lost
// it), the handshake of the protocol era the server speaks, requests with time-outs, and what
// the server sends of its own accord.
//
// Owned by the MCP client (shared with the tasks of its runs); every member is used on the
// client's loop only, except `running`.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "mcp/client/environment.hpp"
#include "mcp/client/http_headers.hpp"
#include "mcp/client/mcp_types.hpp"
#include "mcp/client/rpc_peer.hpp"

namespace corvane::mcp {

// Legacy protocol versions accepted in the server's answer to "initialize"; the first is
// offered.
extern const std::vector<std::string> supported_protocol_versions;
// The modern protocol version this client speaks.
extern const std::string modern_protocol_version;

// The executable for `command`, searched in `path_value` when it has no "/". Throws Error
// naming the command and the PATH searched.
std::string resolve_command(const std::string& server_id, const std::string& command,
                            const std::string& path_value);

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  ServerConnection(Executor ex, ServerLaunch launch, McpHandlers handlers, ClientOptions options);
  ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  const std::string& id() const { return launch_.id; }

  // Starts the server (or its session) if needed, then sends one request and returns its
  // result, after any rounds of input the server asks for. Throws RpcError when the server
  // refuses, Error on a time-out, the server's end, or a failed start.
  Task<Json> request(std::string method, Json params, HeaderList extra_headers = {});

  // Every tool of the server, following "nextCursor".
  Task<std::vector<Json>> list_tools();

  // The "tools/call" result object.
  Task<Json> call_tool(const std::string& name, Json arguments);

  // Whether a run of this server is past its handshake and not ended. Any thread.
  bool running() const;

  // Fails what is in flight and ends the run: a process gets its input closed, then escalating
  // signals in the background; a remote session is deleted. No restart afterwards.
  void close();

  // Protocol version agreed in the last handshake (empty before one), and its era.
  const std::string& protocol_version() const { return protocol_version_; }
  Era era() const { return era_; }

 private:
  struct Link;
  Task<std::shared_ptr<RpcPeer>> ensure_link();
  Task<std::shared_ptr<RpcPeer>> start_link();
  std::shared_ptr<RpcPeer> spawn_process();
  Task<> handshake(std::shared_ptr<RpcPeer> link);
  Task<bool> discover(std::shared_ptr<RpcPeer> link, std::chrono::milliseconds timeout);
  Task<> initialize(std::shared_ptr<RpcPeer> link, std::chrono::milliseconds timeout);
  Task<Json> exchange(std::shared_ptr<RpcPeer> link, std::string method, Json params,
                      HeaderList extra_headers);
  Json with_meta(Json params) const;
  Json answer_input_requests(const Json& requests) const;
  void listen_for_changes(const std::shared_ptr<RpcPeer>& link);
  static Task<> listen_loop(std::weak_ptr<RpcPeer> link, Json params, std::string id,
                            std::shared_ptr<asio::steady_timer> pause);

  Executor ex_;
  ServerLaunch launch_;
  McpHandlers handlers_;
  ClientOptions options_;
  std::shared_ptr<RpcPeer> link_;
  std::shared_ptr<RpcPeer> starting_;  // during its handshake
  AsyncMutex start_mutex_;
  std::uint64_t start_attempts_ = 0;
  std::string last_start_error_;
  std::string protocol_version_;
  Era era_ = Era::unknown;
  Json server_capabilities_ = Json::object();
  // Remote servers: per tool, the arguments it wants mirrored into headers.
  std::map<std::string, std::vector<ParamHeader>> tool_headers_;
  bool closed_ = false;
  std::shared_ptr<asio::steady_timer> pause_;  // between tool change streams
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace corvane::mcp
