// The rescan of a workspace sync manager: when the watcher lost events, or an ignore file changed,
// the folder is walked again and what differs from what the manager knows is queued as changes.

#include <map>

#include "core/logging.hpp"
#include "core/run_on.hpp"
#include "core/worker_pools.hpp"
#include "workspace/sync_manager.hpp"

namespace corvane {

using platform::ChangeKind;

Task<> WorkspaceSyncManager::rescan(RescanReason reason) {
  const auto log = log::get("corvane-edge-sync");
  if (reason == RescanReason::lost_events)
    log->warn("Rescanning {} for changes that were not reported", workspace_dir_);
  else
    log->info("Ignore rules changed: rescanning {}", workspace_dir_);
  // Until the new rules are in force no batch goes out, so nothing leaves under the old ones.
  struct Hold {
    bool& flag;
    explicit Hold(bool& f) : flag(f) { flag = true; }
    ~Hold() { flag = false; }
  } hold(rules_changing_);
  struct Found {
    ScanResult scan;
    std::map<std::string, FileStamp> present;
  };
  const std::string dir = workspace_dir_;
  auto look_up = [dir] {
    Found found{scan_workspace(dir), {}};
    for (const auto& p : found.scan.project_files)
      if (auto stamp = stat_regular_file(p)) found.present.emplace(p, *stamp);
    return found;
  };
  Found found = co_await run_on(worker_executor(WorkerPool::sync), std::move(look_up));
  if (!is_running_) co_return;
  adopt_scan(std::move(found.scan));
  const double now = now_seconds();
  // Gone, or filtered by the rules now: the service's copy would never follow the file again,
  // and ignoring a file is how a user takes it back from the service.
  std::vector<std::string> gone;
  for (const auto& p : project_files_abs_)
    if (!found.present.count(p)) gone.push_back(p);
  for (const auto& p : gone) record_change(ChangeKind::deleted, p, now);
  for (const auto& [path, stamp] : found.present) {
    auto cached = file_cache_.find(path);
    if (cached != file_cache_.end() && cached->second.mtime == stamp.mtime &&
        cached->second.size == stamp.size)
      continue;
    record_change(project_files_abs_.count(path) ? ChangeKind::modified : ChangeKind::added, path,
                  now);
  }
}

}  // namespace corvane
