#pragma once
// The front end's methods. `register_methods` fills the sidecar's table, in the order the front
// ends know it; each method is defined with its subject (edge lifecycle, event hooks) and takes
// the sidecar whose state it reads. All of them run on the sidecar's loop and return at once.

#include "core/json.hpp"
#include "core/loop.hpp"

namespace corvane {

class WebSocketSidecar;

// Registers every method below on `sidecar`, and `rpc.discover`, which answers the API's OpenRPC
// document (api/); called once, before the server opens.
void register_methods(WebSocketSidecar& sidecar);

// {"response": "pong: {params}"}; a text is used as it is, other values as compact JSON.
Json ping(const Json& params);

// Edge lifecycle.
Task<Json> login(WebSocketSidecar& sidecar, Json params);
Task<Json> update_edge_config(WebSocketSidecar& sidecar, Json params);

// Event hooks.
Task<Json> register_file_sync_hooks(WebSocketSidecar& sidecar, Json params);
Task<Json> register_active_workspaces_hooks(WebSocketSidecar& sidecar, Json params);
Task<Json> register_edge_config_hooks(WebSocketSidecar& sidecar, Json params);
Task<Json> refresh_mcp_config(WebSocketSidecar& sidecar, Json params);

}  // namespace corvane
