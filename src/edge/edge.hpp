#pragma once
// The edge: one outgoing WebSocket connection to the service, kept up by a reconnection loop,
// whose incoming messages are dispatched to handler tasks and whose replies go back over the
// same connection.
//
// Owned by its host (the command-line program, or the sidecar's edge lifecycle). Created on any
// thread; afterwards used only from the loop that runs `start`, except `connected()` and
// `api_key()`, which any thread may read. Destroy it only after `start` has returned (or its loop
// has stopped for good): handler tasks refer to it.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/loop.hpp"
#include "core/tls.hpp"
#include "edge/config.hpp"
#include "edge/rest_client.hpp"
#include "state/edge_config.hpp"
#include "state/session.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane {

class WsConnection;

// Largest incoming message; a larger one closes the connection with 1009.
inline constexpr std::size_t MAX_INCOMING_MESSAGE_SIZE = 5'242'880;

// Settings a test (or an embedding host) may change; never read from the environment.
struct EdgeOptions {
  // An extra trusted authority next to the system's.
  TlsOptions tls;
  // Waits between connection attempts; tests pass one that records the pauses.
  std::function<Task<>(std::chrono::milliseconds)> sleep;
  // No data from the service for this long ends the connection (a ping goes out at half).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(40)};
  // Time limit of the TCP connect, the TLS handshake and the opening handshake, each.
  std::chrono::milliseconds open_timeout{std::chrono::seconds(10)};
};

class CorvaneEdge final : public EdgeSession {
 public:
  // What the receive loop calls with each incoming message's text.
  using MessageEntry = std::function<Task<>(std::string message)>;

  explicit CorvaneEdge(const Config& config, EdgeOptions options = {});
  ~CorvaneEdge() override;
  CorvaneEdge(const CorvaneEdge&) = delete;
  CorvaneEdge& operator=(const CorvaneEdge&) = delete;

  // Computes the fingerprint, then connects and reconnects until the service rejects the key or
  // reports an error, refuses the handshake with 401/403, ten attempts in a row fail, or the task
  // is cancelled. Always ends without an error; afterwards nothing of the edge runs.
  Task<> start();

  // One connection: opens it and handles every incoming message until it ends. Returns when the
  // service closed normally (or at once without an API key); throws otherwise.
  Task<> connect();

  // Parses and dispatches one incoming message; the default message entry. Throws (ending the
  // connection) for text that is not a JSON object, for an "ERROR" message, and for a payload
  // that is not an object where the receive loop itself reads it.
  Task<> handle_message(std::string message);

  // The entry the receive loop calls for each message. A host may install a wrapper that sees
  // each raw message first and then calls the previous entry; set it before `start` or from the
  // edge's loop.
  MessageEntry message_entry() const { return message_entry_; }
  void set_message_entry(MessageEntry entry) { message_entry_ = std::move(entry); }

  // Ends the sessions and pipes of the MCP servers, which would otherwise keep the edge's loop
  // running once `start` has ended; their processes then get their stop signals on that loop.
  // From the edge's loop.
  void close_mcp_servers();

  // Starts `task` as a handler task owned by the edge: it runs on its own, a failure stays in
  // it, and it is cancelled when the edge stops.
  void spawn_task(Executor ex, Task<> task);

  // Ends what the edge runs for the service's requests: its handler tasks (cancelled and waited
  // for), then its shell blocks. `start` ends with it; a host that feeds messages straight to the
  // message entry calls it before the edge goes. On the edge's loop.
  Task<> stop_tasks();

  // Handler of "edge:config_update": merges the service's copy of the edge configuration
  // (unless it names another edge), then adds the start-up workspace folder once.
  Task<> handle_edge_config_update(Json payload);

  // The configuration fields reported to the service when they change.
  const std::vector<std::string>& config_syncable_fields() const { return config_syncable_fields_; }

  // REST: where the edge's requests go, and its own requests (see rest_client.hpp).
  RestEndpoint rest_endpoint() const;
  Task<ValidationResult> validate_api_key() const;
  Task<Project> create_project(std::string name, std::string description, bool is_public);
  Task<Json> list_projects();
  Task<Json> delete_project(std::string project_id);
  Task<Todo> create_todo(std::string project_id, std::string content,
                         std::optional<Json> agent_settings);
  Task<Json> list_todos(std::string project_id);
  Task<Todo> get_todo(std::string todo_id);
  Task<Todo> update_todo_status(std::string todo_id, std::string status);
  Task<Json> list_agent_settings();
  Task<AgentSettings> get_agent_settings(std::string agent_settings_id);
  Task<Json> add_message(std::string project_id, std::string content, AgentSettings agent_settings,
                         AddMessageOptions options);

  // EdgeSession
  Task<> send_response(Json message) override;
  EdgeConfig& edge_config() override;
  std::string edge_id() const override { return edge_id_; }
  std::string user_id() const override { return user_id_; }
  std::string api_url() const override { return api_url_; }
  std::string api_key() const override { return api_key_; }
  std::shared_ptr<MCPCollector> mcp_collector() override { return mcp_collector_; }
  void set_mcp_collector(std::shared_ptr<MCPCollector> c) override {
    mcp_collector_ = std::move(c);
  }

  bool connected() const { return connected_.load(); }
  bool debug() const { return debug_; }
  const std::string& ws_url() const { return ws_url_; }
  const std::optional<std::string>& fingerprint() const { return fingerprint_; }
  // The folder to add once to the workspace list; consumed by the configuration update.
  std::optional<std::string>& add_workspace_path() { return add_workspace_path_; }

 private:
  std::string generate_fingerprint();
  // Null for a ws:// endpoint; the verifying TLS settings for wss://.
  std::shared_ptr<boost::asio::ssl::context> create_ssl_context() const;
  // Steps that a "connected_edge" message runs after the ids are stored and printed.
  void on_connected_edge(const Executor& ex);
  // Points the configuration at the MCP file (found or created); the collector loads it.
  Task<> load_mcp_file();
  // Ends the workspace syncs; run after every connection.
  Task<> stop_all_syncs();
  Task<> pause(std::chrono::milliseconds d);
  // True once the edge has been told to stop; clears the task's cancellation so that the
  // clean-up can still wait for things.
  Task<bool> stop_requested();
  void drop_connection();

  // What the configuration subscriber reads of the edge. The subscriber runs on the loop that
  // made the change (possibly the sidecar's) and may outlive the edge, so it reads only this.
  struct ConfigSyncView {
    std::mutex mutex;
    bool alive = true;
    std::string edge_id;
    const std::atomic<bool>* connected = nullptr;
    RestEndpoint target;
    std::vector<std::string> syncable;
    // Changes are made on several loops, but their PATCHes must reach the service in the order
    // they were made, or a later value can be overwritten by an earlier one. They leave one at a
    // time from `executor` (the edge's loop when it has one).
    struct Patch {
      RestEndpoint target;
      std::string edge_id;
      Json body;
    };
    std::optional<Executor> executor;
    std::deque<Patch> outbox;
    bool sending = false;
  };
  // Sends the changed syncable fields to the service while connected (`on_config_change`).
  static Task<> on_config_change(std::shared_ptr<ConfigSyncView> view, Json changes);
  static Task<> send_config_patches(std::shared_ptr<ConfigSyncView> view);
  void set_up_config_sync();

  const std::string api_url_;
  const std::string api_key_;
  const bool debug_;
  std::optional<std::string> add_workspace_path_;
  std::shared_ptr<WsConnection> ws_;
  const std::string ws_url_;
  EdgeConfig edge_config_;
  std::vector<std::string> config_syncable_fields_;
  std::shared_ptr<ConfigSyncView> config_view_;
  Unsubscribe config_unsubscribe_;
  std::string user_id_;
  std::string edge_id_;
  std::atomic<bool> connected_{false};
  std::optional<std::string> fingerprint_;
  std::shared_ptr<MCPCollector> mcp_collector_;

  EdgeOptions options_;
  MessageEntry message_entry_;
  bool running_ = false;
  bool stop_requested_ = false;
  TaskGroup tasks_;
};

}  // namespace corvane
