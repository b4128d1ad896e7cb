#pragma once
// The service's side of the edge's connections, as a server: HTTP(S) requests and WebSocket
// upgrades on a loopback address, answered by a `ServiceHandler`. The development service and the
// tests' service stand-in are both built on it.
//
// Owned by its host; every member and every handler call runs on the loop given at construction.
// Each accepted WebSocket has one reader (which awaits the handler's `on_message` before reading
// the next message, so a slow handler holds the peer back through TCP) and one writer that sends
// the queued frames in order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/loop.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane {

// One HTTP request as received.
struct ServiceRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query, as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent

  // The first value of header `name` (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The target without its query.
  std::string path() const;
  // The value of query member `name` as sent (no percent-decoding), or "" when absent.
  std::string query_value(std::string_view name) const;
};

// The answer to a plain request.
struct ServiceAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // further headers
};

// What becomes of a WebSocket upgrade: 101 accepts it (echoing `subprotocol` when not empty);
// any other status refuses it with `body`.
struct UpgradeVerdict {
  int status = 101;
  std::string subprotocol;
  std::string body = R"({"detail":"WebSocket handshake refused"})";
};

// One accepted WebSocket, shared by its reader, its writer and whoever the handler gives it to.
// Loop only. Sends after the connection ended do nothing.
class ServicePeer {
 public:
  virtual ~ServicePeer() = default;
  // Unique within the listener, never reused.
  virtual std::uint64_t id() const = 0;
  // The upgrade request that opened it.
  virtual const ServiceRequest& upgrade() const = 0;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  // A closing handshake with this code, after what was queued before.
  virtual void close(int code) = 0;
  // Ends the TCP connection without a closing handshake, after what was queued before.
  virtual void drop() = 0;
  // Bytes written below the WebSocket framing (inside TLS when it is on), after what was queued
  // before: a frame that breaks the protocol, for tests of a peer's handling of one.
  virtual void send_raw(std::string bytes) = 0;
  // Ends it at once, whatever is queued.
  virtual void abort() = 0;
  virtual bool open() const = 0;
  // Bytes queued and not yet written.
  virtual std::size_t queued_bytes() const = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // A request that is not a WebSocket upgrade. A throw answers 500.
  virtual Task<ServiceAnswer> on_request(const ServiceRequest& request) = 0;
  virtual UpgradeVerdict on_upgrade(const ServiceRequest& request) = 0;
  // The upgrade is accepted: called before the answer is written, so that what it sends goes
  // out right after the answer and a peer that saw the answer finds the connection known.
  virtual void on_open(std::shared_ptr<ServicePeer> peer) { (void)peer; }
  // The answer has been written: the handshake is complete.
  virtual void on_accepted(ServicePeer& peer) { (void)peer; }
  // Awaited before each read, the first one included.
  virtual Task<> before_read(ServicePeer& peer) {
    (void)peer;
    co_return;
  }
  // One message (text or binary frame); the next one is read once this completes.
  virtual Task<> on_message(std::shared_ptr<ServicePeer> peer, std::string data, bool binary) = 0;
  // A close frame arrived from the peer (its own close or the answer to ours); 1005 without code.
  virtual void on_close_frame(ServicePeer& peer, int code) {
    (void)peer;
    (void)code;
  }
  // The connection ended, for whatever reason.
  virtual void on_closed(std::shared_ptr<ServicePeer> peer) { (void)peer; }
};

struct ListenerOptions {
  // Loopback addresses only: anything else is refused at `open`.
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // https/wss with this server context; plain http/ws without.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Largest WebSocket message and request body accepted; a larger message closes the
  // connection with 1009, a larger body answers 413.
  std::size_t max_message_bytes = std::size_t{32} * 1024 * 1024;
  std::size_t max_body_bytes = std::size_t{32} * 1024 * 1024;
  // Size of the frames large messages are cut into (0: Beast's default).
  std::size_t write_buffer_bytes = 0;
  std::chrono::seconds handshake_timeout{10};
  // Time an HTTP connection may take to send a whole request.
  std::chrono::seconds request_timeout{30};
};

// Whether `host` (a literal address or "localhost") names this machine's loopback interface.
bool is_loopback_address(std::string_view host);

class ServiceListener {
 public:
  ServiceListener(Executor loop, ServiceHandler& handler, ListenerOptions options);
  ~ServiceListener();
  ServiceListener(const ServiceListener&) = delete;
  ServiceListener& operator=(const ServiceListener&) = delete;

  // Binds and listens; throws boost::system::system_error (e.g. address in use) or
  // std::invalid_argument for an address that is not loopback.
  void open();
  // Accepts connections until `shutdown`. After `open`.
  void start();
  // Closes the listener and every connection, ends every task; completes when all have ended.
  Task<> shutdown();

  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane
