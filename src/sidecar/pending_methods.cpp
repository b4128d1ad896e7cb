// Methods whose subject has not landed yet. Each answers with an error status until its real
// definition replaces it here.

#include "sidecar/methods.hpp"

#include "wire/jsonrpc.hpp"

namespace corvane {

namespace {
Json not_available(const char* method) {
  return rpc::create_rpc_response(false, std::string(method) + " is not available yet");
}
}  // namespace

Task<Json> login(WebSocketSidecar&, Json) { co_return not_available("login"); }
Task<Json> update_edge_config(WebSocketSidecar&, Json) {
  co_return not_available("update_edge_config");
}
Task<Json> register_file_sync_hooks(WebSocketSidecar&, Json) {
  co_return not_available("register_file_sync_hooks");
}
Task<Json> register_active_workspaces_hooks(WebSocketSidecar&, Json) {
  co_return not_available("register_active_workspaces_hooks");
}
Task<Json> register_edge_config_hooks(WebSocketSidecar&, Json) {
  co_return not_available("register_edge_config_hooks");
}
Task<Json> refresh_mcp_config(WebSocketSidecar&, Json) {
  co_return not_available("refresh_mcp_config");
}

}  // namespace corvane
