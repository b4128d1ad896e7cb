#pragma once
// The JSON-RPC side of one run of a server, whatever carries its messages: requests with
// time-outs and cancellation, answers matched to them, and what the server sends of its own
// accord (its requests answered here, log messages and notifications handed to the handlers).
// A transport (a process's pipes, Streamable HTTP) derives from it: it carries messages out
// through `transmit` and feeds what arrives to `receive`.
//
// Owned through shared_ptr by its server connection and by the transport's own tasks; every
// member is used on the client's loop only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/loop.hpp"
#include "mcp/client/mcp_types.hpp"
#include "mcp/client/relay_limiter.hpp"

namespace spdlog {
class logger;
}

namespace corvane::mcp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request the server refused: a JSON-RPC error answer, or an HTTP status that refused it.
class RpcError : public Error {
 public:
  RpcError(const std::string& text, Json error, int http_status = 0)
      : Error(text), error_(std::move(error)), http_status_(http_status) {}
  // The JSON-RPC error object; null when the refusal carried none.
  const Json& error() const { return error_; }
  std::optional<std::int64_t> code() const;
  int http_status() const { return http_status_; }

 private:
  Json error_;
  int http_status_;
};

// A request that got no answer within its time limit.
class RequestTimedOut : public Error {
 public:
  using Error::Error;
};

// The server no longer knows the session a request was sent on (a remote server that
// restarted). The request was not carried out; it may be sent again on a new session.
class SessionLost : public Error {
 public:
  using Error::Error;
};

// Time-out value that never expires (a subscription that stays open).
inline constexpr std::chrono::milliseconds kNoTimeout = std::chrono::milliseconds::max();

class RpcPeer : public std::enable_shared_from_this<RpcPeer> {
 public:
  RpcPeer(Executor ex, std::string server_id, McpHandlers handlers, const ClientOptions& options);
  virtual ~RpcPeer();
  RpcPeer(const RpcPeer&) = delete;
  RpcPeer& operator=(const RpcPeer&) = delete;

  // Sends one request and returns its result. Throws RpcError when the server refuses it,
  // SessionLost, and Error on a time-out or when the run ends; when `cancellable`, a time-out
  // or the cancellation of the awaiting task tells the server the request is given up.
  Task<Json> call(std::string method, Json params, std::chrono::milliseconds timeout,
                  bool cancellable, HeaderList extra_headers = {});
  void notify(const std::string& method, Json params);

  // Takes no more requests: fails those in flight with `why` (plus what the transport knows)
  // and ends the transport.
  void mark_dead(const std::string& why, bool expected = false);
  bool dead() const { return dead_; }
  const std::string& death() const { return death_; }

  // The handshake chose `era` and protocol `version`; later requests name it.
  virtual void negotiated(Era /*era*/, const std::string& /*version*/) {}
  // The handshake is complete (for a legacy server: "initialized" sent).
  virtual void started() {}

  // Past the handshake; from then on `running_flag` (the connection's) follows this run.
  void set_ready(std::shared_ptr<std::atomic<bool>> running_flag);
  bool ready() const { return ready_; }
  const std::string& server_id() const { return server_id_; }

 protected:
  // Carries one message to the server; `request_id` is set for requests, which the transport
  // answers by `receive` or fails by `fail_request`.
  virtual void transmit(Json message, std::optional<std::int64_t> request_id,
                        HeaderList extra_headers) = 0;
  // A request given up by a time-out or a cancellation. Tells the server by default.
  virtual void abandon(std::int64_t id, const char* reason);
  // After `mark_dead`: end what carries the messages.
  virtual void on_dead() {}
  // The reason the run ended, with what the transport knows beyond `why`.
  virtual std::string explain(std::string why) const { return why; }

  // One message from the server; `raw` is its text, quoted when it is not a protocol message.
  void receive(Json message, std::string_view raw);
  // The transport could not get request `id` answered.
  void fail_request(std::int64_t id, std::exception_ptr failure);
  // Request `id`, still waiting, under a new id (to be sent again as a new request); nullopt
  // when it no longer waits.
  std::optional<std::int64_t> renumber(std::int64_t id);
  // Whether request `id` still waits for its answer.
  bool awaiting(std::int64_t id) const { return pending_.count(id) > 0; }
  // A line that is not a protocol message, or another transport fault, for the message handler.
  // Held back by the relay's bound like any message, except "LineTooLong" (why a server was
  // stopped always gets through).
  void report_error(const char* kind, std::string text);
  // Counts `text` as held back when the relay's bound is reached and it is plainly a
  // notification (told without parsing, so that a flood held back costs little). True then.
  bool held_back(std::string_view text);
  void send_raw(Json message) { transmit(std::move(message), std::nullopt, {}); }

  Executor ex_;
  std::string server_id_;
  McpHandlers handlers_;
  ClientOptions options_;
  std::shared_ptr<spdlog::logger> logger_;

 private:
  struct Pending;

  void handle_response(Json& message);
  void handle_server_request(Json message);
  void handle_notification(Json message);
  void deliver(const ServerMessage& m);
  void fail_all(const std::string& why);
  bool admit();
  void schedule_summary();
  static Task<> send_summaries(std::shared_ptr<RpcPeer> self);

  // What the server sends of its own accord is handed on within a bound (see RelayLimiter).
  RelayLimiter relay_;
  bool summary_pending_ = false;
  std::unordered_map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::int64_t next_id_ = 1;
  bool ready_ = false;
  bool dead_ = false;
  std::string death_;
  std::shared_ptr<std::atomic<bool>> running_flag_;
};

// A message a server wrote, as JSON (discarded when it is not JSON). Lone UTF-16 surrogate
// escapes (JavaScript servers write them when a string is cut mid-emoji) and bytes that are not
// UTF-8 are put right first, so the answer they carry is not lost.
Json parse_server_text(std::string_view text);

// The start of a line a server wrote, for error texts (invalid UTF-8 replaced).
std::string quoted_line(std::string_view line);

// The text of a server's refusal: "MCP server 'x' refused 'method': message (code N)".
std::string refusal_text(const std::string& server_id, const std::string& method,
                         const Json& error);

}  // namespace corvane::mcp
