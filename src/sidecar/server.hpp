#pragma once
// The local JSON-RPC 2.0 server for the desktop front ends (`WebSocketSidecar`).
//
// One instance per process, created by main before the server opens and owned by it (tests own
// theirs). Every member runs on the sidecar's loop only, except `post_event`, which any thread may
// call. Requests of one connection are answered one at a time in arrival order; connections are
// served concurrently on the same loop. Events go to every front end through one queue drained by
// one broadcaster task, so all front ends see them in one order and each thread's posting order is
// kept; each connection writes through one queue, so a reply and an event never interleave.
// The broadcaster never waits for a connection: each queue is bounded in bytes, and a front end
// that does not keep up is closed rather than holding up the others.

#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "sidecar/origin_policy.hpp"

namespace corvane {

// A method: the request's `params` (null when absent) in, the `result` out. It returns at once;
// long work is started as a task and reports through events. A throw becomes the -32000 reply.
using RpcHandler = std::function<Task<Json>(Json params)>;

// Largest frame a front end may send by default.
inline constexpr std::size_t MAX_FRAME_BYTES = 16 * 1024 * 1024;

// Bytes of events a front end may have unsent before it is closed as not reading. A front end
// that reads keeps its queue near empty (loopback takes gigabytes a second); the largest single
// event is a mirrored service message of up to 5 MiB, so this leaves room for three of those on
// top of what the kernel's socket buffers hold, while one frozen front end costs at most this
// much memory and never slows the others.
inline constexpr std::size_t MAX_QUEUED_BYTES = 16 * 1024 * 1024;

// A front end that sends nothing for this long is pinged; one that has still sent nothing (not
// even the pong) one interval later is closed. A dead process's socket that the system keeps
// open, or a suspended front end, goes within 20 to 40 s.
inline constexpr std::chrono::seconds KEEPALIVE_INTERVAL{20};

// How long a front end closed for not reading gets to take the frame in flight and the close
// frame before its socket is cut.
inline constexpr std::chrono::seconds SHED_GRACE{5};

// The close code sent to a front end that stopped reading its events.
inline constexpr std::uint16_t CLOSE_NOT_READING = 1008;  // policy violation

struct ServerOptions {
  // Length of one second of the bind retry's waits (1, 2, 4, 8, 16); tests shorten it.
  std::chrono::steady_clock::duration retry_unit = std::chrono::seconds(1);
  int max_retries = 5;
  // Called on the loop once the server listens, with the bound port (useful with port 0).
  std::function<void(std::uint16_t port)> on_listening;
  // Largest frame a front end may send; a larger one closes that connection with 1009.
  std::size_t max_frame_bytes = MAX_FRAME_BYTES;
  std::size_t max_queued_bytes = MAX_QUEUED_BYTES;
  std::chrono::steady_clock::duration keepalive_interval = KEEPALIVE_INTERVAL;
  std::chrono::steady_clock::duration shed_grace = SHED_GRACE;
};

class EdgeLifecycle;       // sidecar/edge_lifecycle.hpp
class FrontendConnection;  // sidecar/frontend_connection.hpp
struct SendBatch;

// A received frame as quoted in log lines: cut short, and withheld when it may carry an API key.
std::string loggable_frame(std::string_view frame);

class WebSocketSidecar {
 public:
  explicit WebSocketSidecar(Executor loop, OriginPolicy policy = {});
  ~WebSocketSidecar();
  WebSocketSidecar(const WebSocketSidecar&) = delete;
  WebSocketSidecar& operator=(const WebSocketSidecar&) = delete;

  // Registers `handler` under `name` and gives it back. Only before the server opens.
  const RpcHandler& rpc(std::string name, RpcHandler handler);
  // Registers a method whose result is always `result_json`, JSON text sent exactly as it
  // stands: a document served this way keeps its bytes, which parsing it and writing it again
  // would not. Only before the server opens.
  void rpc_text(std::string name, std::string result_json);
  // The registered methods, in registration order.
  const std::vector<std::string>& method_names() const { return method_order_; }
  bool has_method(std::string_view name) const;

  // Opens the server on host:port (retrying while the address is in use), then serves until
  // `shutdown`. Throws when it cannot open.
  Task<> start_server(std::string host, std::uint16_t port, ServerOptions options = {});

  // Closes the listeners and every connection, ends the broadcaster; `start_server` then returns.
  Task<> shutdown();

  // Serves one upgraded connection until it closes.
  Task<> handle_websocket(std::shared_ptr<FrontendConnection> connection);

  // Answers one frame on `connection`. False when the reply could not be sent.
  Task<bool> handle_websocket_message(FrontendConnection& connection, std::string_view frame);

  // Sends an event record to every front end connected now, one after another; completes once
  // the sends are done. Events queued earlier (from any thread) go out first.
  Task<> broadcast_event(Json event);

  // Hands an event record to the loop from any thread without waiting; events posted by one
  // thread reach the front ends in posting order.
  void post_event(Json event);

  // Open front-end connections by identity number.
  const std::map<std::uint64_t, std::shared_ptr<FrontendConnection>>& front_ends() const {
    return front_ends_;
  }

  Executor executor() const { return loop_; }

  // The edge this sidecar hosts (created on first use); sidecar's loop only.
  EdgeLifecycle& lifecycle();
  // The port listened on, 0 before the server opens.
  std::uint16_t port() const { return port_; }

 private:
  struct Listener;
  struct Outbox;

  Task<> accept_loop(std::shared_ptr<Listener> listener);
  Task<> serve_socket(std::shared_ptr<FrontendConnection> connection);
  Task<> broadcaster();
  Task<> keepalive();
  // Queues the event on every front end; the bytes of its text.
  std::size_t send_event_now(Json event, const std::shared_ptr<SendBatch>& batch);
  // Closes a front end whose queue passed the bound, with one warning naming it.
  void shed_slow(FrontendConnection& connection);
  void on_event_failure(FrontendConnection& connection, boost::system::error_code ec);
  // Drops a front end found closed, with the warning, unless it was dropped already.
  void forget_closed(FrontendConnection& connection);
  Task<bool> send_reply(FrontendConnection& connection, std::string reply);

  Executor loop_;
  OriginPolicy policy_;
  // A handler, or a result fixed as JSON text when there is no handler.
  struct Method {
    RpcHandler handler;
    std::string result_json;
  };
  std::unordered_map<std::string, Method> handlers_;
  std::vector<std::string> method_order_;
  std::map<std::uint64_t, std::shared_ptr<FrontendConnection>> front_ends_;
  // Every connection from accept to end, upgraded or not, so shutdown can close it.
  std::map<std::uint64_t, std::weak_ptr<FrontendConnection>> sockets_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::shared_ptr<Outbox> outbox_;
  TaskGroup tasks_;
  std::uint64_t next_id_ = 1;
  std::uint16_t port_ = 0;
  std::size_t max_frame_bytes_ = MAX_FRAME_BYTES;
  std::size_t max_queued_bytes_ = MAX_QUEUED_BYTES;
  std::chrono::steady_clock::duration keepalive_interval_ = KEEPALIVE_INTERVAL;
  std::chrono::steady_clock::duration shed_grace_ = SHED_GRACE;
  std::shared_ptr<asio::steady_timer> keepalive_timer_;
  bool stopping_ = false;
  // Last, so that the edge stops before anything it posts events to goes away.
  std::shared_ptr<EdgeLifecycle> lifecycle_;
};

}  // namespace corvane
