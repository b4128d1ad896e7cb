#include "sidecar/methods.hpp"

#include "sidecar/api_document.hpp"
#include "sidecar/server.hpp"

namespace corvane {

Json ping(const Json& params) {
  Json result = Json::object();
  result["response"] = "pong: " + as_text(params);
  return result;
}

void register_methods(WebSocketSidecar& sidecar) {
  using Method = Task<Json> (*)(WebSocketSidecar&, Json);
  auto bind = [&sidecar](Method method) -> RpcHandler {
    return [&sidecar, method](Json params) { return method(sidecar, std::move(params)); };
  };
  sidecar.rpc("ping", [](Json params) -> Task<Json> { co_return ping(params); });
  sidecar.rpc("login", bind(&login));
  sidecar.rpc("register_file_sync_hooks", bind(&register_file_sync_hooks));
  sidecar.rpc("register_active_workspaces_hooks", bind(&register_active_workspaces_hooks));
  sidecar.rpc("register_edge_config_hooks", bind(&register_edge_config_hooks));
  sidecar.rpc("update_edge_config", bind(&update_edge_config));
  sidecar.rpc("refresh_mcp_config", bind(&refresh_mcp_config));
  // OpenRPC service discovery: the document describing all of the above.
  sidecar.rpc_text("rpc.discover", std::string(api_document()));
}

}  // namespace corvane
