#include "workspace/context_request.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/loop.hpp"
#include "state/edge_config.hpp"
#include "wire/messages.hpp"
#include "workspace/path_access.hpp"
#include "workspace/scan.hpp"

namespace corvane {

Task<> handle_ctx_workspace_request(Json payload, EdgeSession& client) {
  auto log = log::get("corvane-edge");
  const Json user_id = get_or(payload, "userId", "");
  const Json agent_id = get_or(payload, "agentId", "");
  const Json path_value = get_or(payload, "path", ".");
  const Json request_id = get_or(payload, "requestId", nullptr);
  const std::string path_text = as_text(path_value);
  log->info("Workspace context request received for path: {}", path_text);

  Json reply;
  try {
    if (!path_value.is_string()) throw Error(fmt::format("Invalid path: {}", path_text));
    const std::string path = path_value.get<std::string>();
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
