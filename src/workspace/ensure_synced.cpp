#include "workspace/ensure_synced.hpp"

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "state/edge_config.hpp"
#include "state/session.hpp"
#include "workspace/path_access.hpp"
#include "workspace/sync_hooks.hpp"
#include "workspace/sync_manager.hpp"

namespace corvane {

Task<bool> ensure_workspace_synced(EdgeSession& client, std::string file_path) {
  const std::string path = abspath(file_path);
  std::string workspace;
  for (const auto& configured : client.edge_config().workspace_paths()) {
    if (configured.empty()) continue;
    std::string folder = abspath(configured);
    if (path_is_within(path, folder) && folder.size() > workspace.size())
      workspace = std::move(folder);
  }
  if (workspace.empty()) co_return false;
  if (active_sync_managers()->contains(workspace) || sync_start_pending(workspace)) co_return false;
  log::get("corvane-edge-sync")->info("Lazy-initializing sync for workspace: {}", workspace);
  co_await start_workspace_sync(client, workspace);
  co_return true;
}

}  // namespace corvane
