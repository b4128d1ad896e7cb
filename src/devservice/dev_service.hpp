#pragma once
// The development service: a local stand-in of the service for people who work on the edge, the
// desktop front end or the service itself. It validates one key, serves the edge endpoint, keeps
// each edge's configuration and applies its PATCHes, mirrors the files the edge synchronises,
// and serves the console page that plays both of the edge's peers, with a WebSocket of its own
// through which the page speaks for the service's agent.
//
// Owned by main (or a test). Every member runs on the loop given at construction.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "devservice/file_mirror.hpp"
#include "devservice/service_listener.hpp"
#include "devservice/service_protocol.hpp"

namespace corvane::service {

struct DevServiceOptions {
  std::string host = "127.0.0.1";  // loopback only
  std::uint16_t port = 4000;       // 0: any free port
  // When the port is taken, the next ones are tried, this many in all.
  int port_attempts = 20;
  // The key the service accepts; a random one when empty.
  std::string api_key;
  // The ws_sidecar the console page connects to, "ws://host:port".
  std::string sidecar_url = "ws://127.0.0.1:9529";
  std::string user_id = "dev-user";
};

// Bytes a console may have waiting before it is disconnected as too slow.
inline constexpr std::size_t MAX_CONSOLE_QUEUE = std::size_t{64} * 1024 * 1024;
// Bytes waiting for an edge beyond which the console's sends are refused.
inline constexpr std::size_t MAX_EDGE_QUEUE = std::size_t{64} * 1024 * 1024;

// Whether `url` is a usable "ws://host:port" or "wss://host:port" address for the page.
bool is_valid_sidecar_url(std::string_view url);

class DevService final : public ServiceHandler {
 public:
  DevService(Executor loop, DevServiceOptions options);
  ~DevService() override;
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Binds (the next port when one is taken); throws when none can be bound.
  void open();
  void start();
  // Closes every connection; completes when all have ended.
  Task<> shutdown();

  std::uint16_t port() const { return port_; }
  const std::string& api_key() const { return options_.api_key; }
  // "http://127.0.0.1:{port}", the address the edge is given as its API URL.
  std::string api_url() const;

  // State, for tests and the console.
  const FileMirror& mirror() const { return mirror_; }
  const EdgeRecord* record(const std::string& edge_id) const;
  // The edge the console speaks to: the latest one connected, while connected.
  std::optional<std::string> current_edge_id() const;
  // Sends a message to the current edge; false when none is connected.
  bool send_to_edge(const Json& message);

  // ServiceHandler
  Task<ServiceAnswer> on_request(const ServiceRequest& request) override;
  UpgradeVerdict on_upgrade(const ServiceRequest& request) override;
  void on_open(std::shared_ptr<ServicePeer> peer) override;
  Task<> on_message(std::shared_ptr<ServicePeer> peer, std::string data, bool binary) override;
  void on_closed(std::shared_ptr<ServicePeer> peer) override;

 private:
  struct EdgeLink {
    std::shared_ptr<ServicePeer> peer;
    std::string edge_id;
    std::string fingerprint;
    std::int64_t since_ms = 0;
  };

  ServiceAnswer serve_page(const ServiceRequest& request) const;
  ServiceAnswer serve_patch(const ServiceRequest& request, const std::string& edge_id);
  void on_edge_message(EdgeLink& link, const std::string& data);
  void on_console_message(ServicePeer& console, const std::string& data);
  void console_update_config(const Json& request);
  EdgeLink* current_link();

  // To every console.
  void broadcast(const Json& event);
  void send_console(ServicePeer& console, const Json& event);
  Json edge_state() const;
  Json config_event(const std::string& edge_id) const;
  void note_rest(const ServiceRequest& request, int status);

  Executor loop_;
  DevServiceOptions options_;
  std::unique_ptr<ServiceListener> listener_;
  std::uint16_t port_ = 0;
  std::map<std::uint64_t, EdgeLink> edges_;  // open edge connections by peer id
  std::uint64_t current_ = 0;                // peer id of the current edge, 0 when none
  std::map<std::string, EdgeRecord> records_;
  std::map<std::uint64_t, std::shared_ptr<ServicePeer>> consoles_;
  FileMirror mirror_;
};

}  // namespace corvane::service
