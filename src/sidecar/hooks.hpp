#pragma once
// The sidecar's attachments to what happens inside the edge: the sync managers' file-sync
// observer, the "active_sync_managers" map, the edge configuration and the MCP event callback.
// Each turns changes into front-end events posted through an `EventSink`. The sources are
// process-wide and each holds at most one attachment of the sidecar (an observer slot, a named
// subscription, a callback slot), so attaching again replaces it; attachments hold the sink
// weakly and fall silent once it is gone.
//
// The attachments may be made from any loop; their events are built on the thread where the
// source fires and posted to the sidecar's loop.

#include <memory>

namespace corvane {

class CorvaneEdge;
class EventSink;

// Subscription names of the attachments.
inline constexpr const char* WORKSPACES_HOOK_NAME = "ws_sidecar_workspaces_hook";
inline constexpr const char* CONFIG_HOOK_NAME = "ws_sidecar_config_hook";

// On the edge's loop before the edge starts: the message mirror (a failure propagates), then the
// four attachments (a failure of one is logged and the others still run).
void register_all_hooks(const std::shared_ptr<EventSink>& sink, CorvaneEdge& edge);

void register_file_sync_hooks_internal(const std::shared_ptr<EventSink>& sink);
void register_active_workspaces_hooks_internal(const std::shared_ptr<EventSink>& sink);
// Throws "Client not initialized" without an edge.
void register_edge_config_hooks_internal(const std::shared_ptr<EventSink>& sink, CorvaneEdge* edge);
void register_mcp_hooks_internal(const std::shared_ptr<EventSink>& sink);

}  // namespace corvane
