#pragma once
// A desktop front end stand-in: one WebSocket connection to the sidecar. A reader on the client's
// own thread collects every frame; the calls below block the calling thread with bounded waits.
// Owned by the test; call it from one thread at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

struct FrontendClientOptions {
  std::string host = "127.0.0.1";
  // Host header; "{host}:{port}" when empty.
  std::string host_header;
  // Origin header; none when absent (as a native front end connects).
  std::optional<std::string> origin;
  std::string target = "/";
  // Offer permessage-deflate in the handshake.
  bool offer_compression = false;
  std::chrono::milliseconds timeout = 5s;
};

// Outcome of an opening handshake.
struct HandshakeResult {
  bool upgraded = false;
  int http_status = 0;  // 101 when upgraded, the refusal's status otherwise, 0 without an answer
  std::string error;
  std::string extensions;  // the answer's Sec-WebSocket-Extensions
};

class FrontendClient {
 public:
  // Connects and upgrades; throws std::runtime_error when that fails.
  static std::unique_ptr<FrontendClient> connect(std::uint16_t port,
                                                 FrontendClientOptions options = {});
  // Only the opening handshake, for tests of who is let in.
  static HandshakeResult try_handshake(std::uint16_t port, FrontendClientOptions options = {});

  ~FrontendClient();
  FrontendClient(const FrontendClient&) = delete;
  FrontendClient& operator=(const FrontendClient&) = delete;

  // Frames as they are; throws when the write fails or times out.
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void send_json(const Json& message);
  // Bytes straight onto the TCP connection, for tests of the framing itself.
  void send_raw(const std::string& bytes);

  // Sends {"jsonrpc": "2.0", "method", "params", "id"} and waits for the next reply (events that
  // arrive meanwhile stay queued for next_event). Throws on time-out.
  Json request(const std::string& method, const Json& params = nullptr, const Json& id = 1);

  // Next frame that is not an "_event" notification, within the time-out.
  std::optional<Json> next_reply(std::chrono::milliseconds timeout = 5s);
  // `params` of the next "_event" notification, within the time-out.
  std::optional<Json> next_event(std::chrono::milliseconds timeout = 5s);
  // Exactly `count` events, or fewer when the time-out ends first.
  std::vector<Json> events(std::size_t count, std::chrono::milliseconds timeout = 5s);
  // The raw text of the next frame of any kind.
  std::optional<std::string> next_raw(std::chrono::milliseconds timeout = 5s);

  // Closing handshake with code 1000.
  void close();
  // Vanishes without a closing handshake (the socket is closed).
  void drop();
  // Waits until the server ends the connection; its close code (0 without a close frame).
  std::optional<int> wait_closed(std::chrono::milliseconds timeout = 5s);

 private:
  struct Impl;
  explicit FrontendClient(std::unique_ptr<Impl> impl);
  std::optional<std::string> take(bool events, std::chrono::milliseconds timeout, bool any = false);

  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::testing
