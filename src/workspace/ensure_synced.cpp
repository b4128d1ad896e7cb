#include "workspace/ensure_synced.hpp"

#include "core/logging.hpp"
#include "core/paths.hpp"
#include "state/edge_config.hpp"
#include "state/session.hpp"
#include "workspace/sync_registry.hpp"

namespace corvane {

namespace {

// The folder's path followed by the separator begins the path. Unlike the access test, the
// file-system root holds nothing but itself here: syncing a whole disk would fail its file
// limit after walking it, again on every request.
bool holds(const std::string& folder, const std::string& path) {
  if (path == folder) return true;
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

Task<bool> ensure_workspace_synced(EdgeSession& client, std::string file_path) {
  const std::string path = abspath(file_path);
  std::string workspace;
  for (const auto& configured : client.edge_config().workspace_paths()) {
    if (configured.empty()) continue;
    std::string folder = abspath(configured);
    if (holds(folder, path) && folder.size() > workspace.size()) workspace = std::move(folder);
  }
  if (workspace.empty()) co_return false;
  const auto& registry = sync_registry();
  if (registry.find(workspace) || registry.start_pending(workspace)) co_return false;
  log::get("corvane-edge-sync")->info("Lazy-initializing sync for workspace: {}", workspace);
  co_await start_workspace_sync(client, workspace);
  co_return true;
}

}  // namespace corvane
