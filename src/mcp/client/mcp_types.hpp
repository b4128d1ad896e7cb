#pragma once
// Plain records shared by the MCP client and its users: the servers it starts, what servers send
// it besides answers, and the handlers it hands those to.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/tls.hpp"

namespace corvane::mcp {

enum class TransportKind { stdio, http };

// One configured server: a local command spoken to over stdio, or a remote address spoken to
// over Streamable HTTP.
struct ServerLaunch {
  std::string id;  // as handed to the client: holds no "_" when several servers are configured
  TransportKind transport = TransportKind::stdio;
  // stdio
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // added to the small inherited set, never all of ours
  std::optional<std::string> cwd;
  // http
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent with every request
  std::string config_error;  // set when the entry cannot describe a server
};

// A server entry of the configuration file as a launch; problems land in `config_error` so they
// are reported when the server is used, naming it.
ServerLaunch server_launch_from_entry(const std::string& id, const Json& entry);

// A server's address as error texts and logs show it: without its query and fragment, where
// some servers take an access key.
std::string display_url(const std::string& url);

// What identifies a server's configuration, to remember what it speaks across reloads.
std::string launch_key(const ServerLaunch& launch);

// What a server sent that is neither an answer to us nor a log message.
struct ServerMessage {
  enum class Kind { notification, request, error };
  Kind kind = Kind::notification;
  std::string server_id;
  std::string method;      // notification, request
  Json id;                 // request: the server's own id (number or text)
  Json raw;                // notification, request: the message as received
  std::string error_text;  // error
  std::string error_kind;  // error: "ParseError", "InvalidMessage", "LineTooLong"
};

// Name of a message type as the MCP schema gives it ("ToolListChangedNotification",
// "CreateMessageRequest"); the method itself when the schema has no such type.
std::string schema_type_name(std::string_view method, bool is_request);

// Called on the client's loop; must not block. `on_log` gets the params of
// "notifications/message".
struct McpHandlers {
  std::function<void(const Json& log_params, const std::string& server_id)> on_log;
  std::function<void(const ServerMessage& message)> on_message;
};

// Which protocol era a server speaks: "legacy" opens with `initialize` (revisions up to
// 2025-11-25), "modern" carries version and capabilities in every request (2026-07-28 on).
enum class Era { unknown, legacy, modern };

// What each server configuration was found to speak, kept across clients (reloads) so a server
// is probed once. Shared by clients on any thread.
class EraMemory {
 public:
  Era get(const std::string& key) const;
  void set(const std::string& key, Era era);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Era> eras_;
};

// Answers a server's request for input ("elicitation/create", "sampling/createMessage",
// "roots/list") with its result; throws Error to refuse. Called on the client's loop.
using InputHandler = std::function<Json(const std::string& method, const Json& params)>;

struct ClientOptions {
  std::chrono::milliseconds request_timeout{60'000};
  // For the handshake of a starting server; zero takes `request_timeout`.
  std::chrono::milliseconds startup_timeout{0};
  // How long a "server/discover" probe waits before taking the server for a legacy one.
  std::chrono::milliseconds probe_timeout{5'000};
  // Between closing a server's input and SIGTERM, and between SIGTERM and SIGKILL; the same for
  // what it left running once it has ended.
  std::chrono::milliseconds shutdown_grace{2'000};
  // What one server sends of its own accord is handed on at most `relay_rate` a second after a
  // first `relay_burst`; the rest is counted in one summary a second. Each message handed on
  // becomes a front-end event: 100 a second is more than anyone reads and far above what real
  // servers send (a log line every few seconds, progress a few times a second), yet a server
  // that floods costs the front ends almost nothing.
  double relay_rate = 100;
  double relay_burst = 200;
  std::string client_name = "corvane-edge";
  std::string client_version = "0.1.0";
  // Declared to servers; only what `answer_input` can serve ("elicitation", "sampling", "roots").
  Json capabilities = Json::object();
  InputHandler answer_input;
  // Minimum level of the log messages a modern server sends with each answer.
  std::string log_level = "debug";
  // Ask servers that offer it to announce changes of their tool list.
  bool listen_for_changes = true;
  // Remote servers: authorities trusted besides the system's.
  TlsOptions tls;
  // Shared memory of server eras; a client makes its own when none is given.
  std::shared_ptr<EraMemory> eras;
};

}  // namespace corvane::mcp
