#include "workspace/context_request.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/loop.hpp"
#include "state/edge_config.hpp"
#include "wire/messages.hpp"
#include "wire/request_fields.hpp"
#include "workspace/path_access.hpp"
#include "workspace/scan.hpp"

namespace corvane {

Task<> handle_ctx_workspace_request(Json payload, EdgeSession& client) {
  auto log = log::get("corvane-edge");
  wire::RequestFields in(payload);
  const Json user_id = in.echo("userId", "");
  const Json agent_id = in.echo("agentId", "");
  const Json request_id = in.echo("requestId");
  const std::string path = in.text("path", ".");
  log->info("Workspace context request received for path: {}", path);

  Json reply;
  try {
    in.failure().raise();
    std::vector<std::string> workspaces = client.edge_config().workspace_paths();
    if (!is_path_allowed(path, workspaces))
      throw Error(fmt::format("Access to path '{}' is not allowed", path));
    // Scanned as given, so the reply names paths the way the request did; what a link takes out
    // of the workspaces is left out, as reads refuse it and the sync never sends it.
    ScanResult scan = co_await scan_async(path, std::move(workspaces));
    reply = wire::workspace_result_msg(request_id, user_id, agent_id, scan.project_files,
                                       scan.filtered_files, scan.filtered_folders);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;  // the edge is stopping
    log->error("Error processing workspace request: {}", e.what());
  }
  if (reply.is_null())
    reply = wire::workspace_result_msg(request_id, user_id, agent_id, Json::array(), Json::array(),
                                       Json::array());
  co_await client.send_response(std::move(reply));
}

}  // namespace corvane
