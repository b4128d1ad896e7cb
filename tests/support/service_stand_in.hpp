#pragma once
// The service's side of the edge's connections, for tests: the development service's listener on
// 127.0.0.1 and a free port, answering scripted REST replies and accepting WebSocket upgrades on
// any path. On top of it only what tests script: replies, refused handshakes, delays, drops. It
// records what it receives and lets a test speak for the service on the latest WebSocket.
//
// Owned by a test. It runs on a thread of its own; every public member may be called from any
// thread, including from the on-connect script, which runs on the stand-in's thread. The
// destructor closes every connection, ends every task and joins the thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "devservice/service_listener.hpp"

namespace corvane::testing {

// A request as the stand-in received it (method, target, body, headers; header(), path()).
using RecordedRequest = ServiceRequest;

struct RestReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before the answer is sent
  bool never_answer = false;           // hold the connection open until the stand-in stops
};

class ServiceStandIn {
 public:
  struct Options {
    bool tls = false;  // https/wss with a certificate of test_certificates()
    // When false, messages are only counted (received_count, received_bytes), not kept: for
    // runs that relay far more than a test should hold in memory.
    bool keep_messages = true;
  };

  ServiceStandIn();
  explicit ServiceStandIn(Options options);
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:P", or with TLS "https://localhost:P" (the name the certificate holds).
  std::string http_url() const;
  // "ws://127.0.0.1:P/ws/v1/edge", or with TLS "wss://localhost:P/ws/v1/edge".
  std::string ws_url() const;
  // The authority that issued the server certificate ("" without TLS).
  std::string ca_cert_pem() const;

  // --- REST ---
  // The reply to `method` (case-insensitive) on `path` (exact, without query); replaces an
  // earlier one. Unscripted requests get 404 with a small JSON body.
  void on_rest(const std::string& method, const std::string& path, RestReply reply);
  // Every request that was not a WebSocket upgrade, in arrival order (recorded on arrival).
  std::vector<RecordedRequest> rest_requests() const;
  bool wait_for_rest_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // --- WebSocket handshake ---
  // 101 (the default) accepts upgrades; any other status refuses them with that status.
  void set_handshake_status(int status);
  // Runs on the stand-in's thread after each accepted upgrade, before any message is read.
  void set_on_connect(std::function<void(ServiceStandIn&)> script);
  // A pause before reading each message, so that a fast sender is held back by TCP.
  void set_read_delay(std::chrono::milliseconds delay);
  // Every upgrade request, accepted or refused, in arrival order.
  std::vector<RecordedRequest> upgrade_requests() const;
  bool wait_for_upgrade_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // The latest upgrade request (empty before the first one).
  RecordedRequest last_upgrade() const;

  // --- WebSocket connections ---
  int connection_count() const;  // upgrades accepted so far
  bool wait_for_connection(int count, std::chrono::milliseconds timeout) const;
  int disconnection_count() const;  // accepted connections that have ended since
  bool wait_for_disconnection(int count, std::chrono::milliseconds timeout) const;
  // The code of the close frame the edge sent on the latest connection (its own close or its
  // answer to ours); empty while that connection is open or when it ended without one.
  std::optional<int> last_close_code() const;

  // These act on the latest accepted connection, in call order. They throw std::logic_error
  // when no upgrade was accepted yet; on a connection that has ended they do nothing.
  void send(const Json& message);  // one text message, UTF-8 as is
  void send_text(std::string text);
  void send_binary(std::string data);  // a binary frame, e.g. JSON that arrives as bytes
  void close(int code = 1000);         // a closing handshake with this code
  void drop();                         // the TCP connection ends without a closing handshake
  // Bytes written below the WebSocket framing (inside TLS when it is on), e.g. a frame that
  // breaks the protocol.
  void send_raw(std::string bytes);

  // Messages received over every connection, in order (text and binary frames alike). An
  // entry of received() is null where the text was not JSON; received_raw() has the text of
  // every message. Both stay empty without Options::keep_messages.
  std::vector<Json> received() const;
  std::vector<std::string> received_raw() const;
  std::size_t received_count() const;  // messages since the start or the last clear
  std::size_t received_bytes() const;  // their total size
  bool wait_for_messages(std::size_t n, std::chrono::milliseconds timeout) const;
  // The first received message (earliest first) of `type`, waiting for it up to `timeout`.
  std::optional<Json> wait_for_type(const std::string& type,
                                    std::chrono::milliseconds timeout) const;
  // The first received message that `match` accepts, waiting for it up to `timeout`. `match`
  // runs under the stand-in's lock and must not call the stand-in.
  std::optional<Json> wait_for_message(const std::function<bool(const Json&)>& match,
                                       std::chrono::milliseconds timeout) const;
  void clear_received();
  // The kept messages, removed from the stand-in in the same step; the counts stay. For a reader
  // that follows a long run without the stand-in holding all of it.
  std::vector<Json> take_received();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves an edge as the service does once it is known: on every connection the edge learns its
// ids (E1, U1) and the workspace folders `paths`; PATCHes of its configuration are accepted.
void serve_edge_with_workspaces(ServiceStandIn& service, Json paths);

}  // namespace corvane::testing
