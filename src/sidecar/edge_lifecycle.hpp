#pragma once
// The edge the sidecar hosts: `login` validates the API key and starts a `CorvaneEdge` on a
// thread and loop of its own, every service message is mirrored to the front ends, and
// `update_edge_config` changes the running edge's configuration.
//
// `EdgeLifecycle` is owned by its `WebSocketSidecar` (`sidecar.lifecycle()`); every member runs
// on the sidecar's loop, except the destructor, which runs after that loop has stopped. Each
// edge lives in an `EdgeRunner` with its thread; the sidecar's loop creates and retires runners
// and only reads the edge's `connected`, `api_key`, `edge_config` and `mcp_collector`. The
// edge's thread raises its events through the lifecycle's `EventSink`.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "edge/edge.hpp"
#include "edge/rest_client.hpp"

namespace corvane {

class EventSink;
class WebSocketSidecar;

// How long replacing or stopping an edge waits for the previous one to stop. An orderly stop
// takes a few seconds at most: a shell block that needs every signal (SIGINT, SIGTERM, SIGKILL
// one second apart, then a second to drain) takes three. Past it the edge is left to end on its
// own thread, and the login or shutdown goes on without it.
inline constexpr std::chrono::seconds EDGE_STOP_LIMIT{10};

// Settings of the edges a sidecar starts; tests shorten waits and trust their own authority.
struct LifecycleOptions {
  EdgeOptions edge;
  // The API key validation.
  RestOptions rest;
  std::chrono::steady_clock::duration edge_stop_limit = EDGE_STOP_LIMIT;
};

class EdgeLifecycle {
 public:
  explicit EdgeLifecycle(WebSocketSidecar& sidecar);
  // Stops the current edge and waits for its thread; call after the sidecar's loop stopped.
  ~EdgeLifecycle();
  EdgeLifecycle(const EdgeLifecycle&) = delete;
  EdgeLifecycle& operator=(const EdgeLifecycle&) = delete;

  // Before the first login.
  void set_options(LifecycleOptions options);

  // The methods of the front ends.
  Task<Json> login(Json params);
  Task<Json> update_edge_config(Json params);

  // `todo_edge`: the current edge, running or stopped; null before the first successful login.
  std::shared_ptr<CorvaneEdge> todo_edge() const;
  // The loop of the current edge's thread, if there is an edge.
  std::optional<Executor> edge_executor() const;
  // True while a validation holds `edge_lock`.
  bool edge_lock_held() const;
  const std::shared_ptr<EventSink>& sink() const;

  // Stops the current edge (its reconnection loop, shell blocks, syncs, MCP servers) and its
  // thread, and refuses further logins; for SIGINT and SIGTERM. Waits EDGE_STOP_LIMIT at most
  // for the edge; one that has not stopped by then is ended with the lifecycle.
  Task<> stop();

  // Earlier edges that did not stop in time and still run on their own threads.
  std::size_t straggler_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Puts the mirror in front of `edge`'s message handling: each service message is raised as
// "ws_message" before the edge handles it. On the edge's loop, before it starts.
void _setup_edge_hooks(const std::shared_ptr<EventSink>& sink, CorvaneEdge& edge);

// `sidecar.lifecycle().stop()`.
Task<> stop_edge(WebSocketSidecar& sidecar);

}  // namespace corvane
