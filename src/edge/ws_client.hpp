#pragma once
// One outgoing WebSocket connection, plain (ws://) or over TLS (wss://). Beast stays inside the
// .cpp. Owned through shared pointers by the edge and by whatever operation is running on it;
// used from the one loop it was opened on.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/loop.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvane {

// The service answered the opening handshake with an HTTP status other than 101.
class HandshakeRefused : public Error {
 public:
  explicit HandshakeRefused(int status);
  int status() const { return status_; }

 private:
  int status_;
};

// The connection ended. `normal()` for a closing handshake with 1000 or 1001.
class ConnectionClosed : public Error {
 public:
  ConnectionClosed(const std::string& message, bool normal) : Error(message), normal_(normal) {}
  bool normal() const { return normal_; }

 private:
  bool normal_;
};

struct WsConnectOptions {
  std::string url;          // "ws://..." or "wss://...", query included, used as given
  std::string subprotocol;  // the one subprotocol offered; empty offers none
  std::shared_ptr<boost::asio::ssl::context> tls;  // required for wss://
  std::size_t read_limit = 0;                      // largest incoming message; 0 = Beast's default
  std::chrono::milliseconds open_timeout{std::chrono::seconds(10)};
  // No data from the peer for this long ends the connection; a ping goes out at half of it.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(40)};
  // How long a closing handshake may wait for the service: for its close frame, and once the
  // frames are exchanged (or after a protocol error) for it to end the TCP connection.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(3)};
  std::string user_agent = "corvane-edge";
};

class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  // Resolves, connects, runs TLS (certificate and host name verified) and the opening handshake.
  // Throws `HandshakeRefused` when the service declines the upgrade, `Error` for other failures.
  static Task<std::shared_ptr<WsConnection>> open(WsConnectOptions options);

  virtual ~WsConnection() = default;

  // The next message as text (whatever its frame kind); nothing once the peer has closed
  // normally. Throws `ConnectionClosed` for any other end, and operation_aborted when cancelled.
  virtual Task<std::optional<std::string>> read() = 0;

  // Sends one text message; concurrent calls go out one whole message at a time, in call order.
  // Completes when the message has been written to the connection; throws when it cannot be.
  virtual Task<> write(std::string text) = 0;

  // Runs the closing handshake with `code`, bounded by the close timeout; never throws.
  virtual Task<> close(int code) = 0;

  // Drops the TCP connection at once; pending operations fail.
  virtual void abort() = 0;
};

}  // namespace corvane
