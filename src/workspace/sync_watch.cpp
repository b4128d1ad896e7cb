// The watcher loop of a workspace sync manager: each set of changes the watcher hands over is
// recorded as pending changes for the batch loop; a watcher that fails is opened again after a
// pause, and whatever changed while no watcher looked is found by a scan.

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "core/async_event.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/run_on.hpp"
#include "core/text.hpp"
#include "core/worker_pools.hpp"
#include "workspace/file_filter.hpp"
#include "workspace/sync_manager.hpp"

namespace corvane {

using platform::ChangeKind;

namespace {

auto logger() { return log::get("corvane-edge-sync"); }

}  // namespace

void WorkspaceSyncManager::record_change(ChangeKind kind, const std::string& abs_path, double now) {
  const bool known = project_files_abs_.count(abs_path) != 0;
  if (!known && kind != ChangeKind::deleted && !is_potential_project_file(abs_path)) return;
  auto note = [&](const std::string& path) {
    ++change_seq_;
    if (!initial_sync_complete_) changed_at_[path] = change_seq_;
    pending_changes_.record(path, kind, now);
  };
  if (kind == ChangeKind::deleted && !known) {
    // A folder went away (or was moved out): so did the files the service has from it.
    const std::string prefix = abs_path + "/";
    for (auto it = project_files_abs_.lower_bound(prefix);
         it != project_files_abs_.end() && starts_with(*it, prefix); ++it)
      note(*it);
  }
  note(abs_path);
}

bool WorkspaceSyncManager::changed_since(const std::string& abs_path, std::uint64_t seq) const {
  auto it = changed_at_.find(abs_path);
  return it != changed_at_.end() && it->second > seq;
}

Task<> WorkspaceSyncManager::watch_loop() {
  std::exception_ptr failure;
  bool reopen = false;
  try {
    platform::FileWatcherOptions options;
    options.quiet = std::chrono::milliseconds(50);
    options.rescan_interval = tuning_.watcher_rescan_interval;
    options.max_watches = tuning_.max_watches;
    options.skip_folder = [rules = rules_](const std::string& f) { return rules->prunes(f); };
    const platform::OpenFileWatcher open =
        tuning_.open_watcher ? tuning_.open_watcher
                             : platform::OpenFileWatcher(platform::open_file_watcher);
    std::unique_ptr<platform::FileWatcher> watcher =
        co_await open(workspace_dir_, std::move(options));
    watch_ready_->set();
    co_await catch_up_after_watch_start();
    while (!reopen) {
      platform::ChangeSet set = co_await watcher->next(tuning_.watcher_timeout);
      if (!is_running_) break;
      if (set.rescan) co_await rescan(RescanReason::lost_events);
      if (set.changes.empty()) continue;
      const double now = now_seconds();
      bool rules_changed = false;
      for (const auto& change : set.changes) {
        std::string path = abspath(change.path);
        rules_changed = rules_changed || is_rule_file(path);
        record_change(change.kind, path, now);
      }
      if (!rules_changed) continue;
      co_await rescan(RescanReason::rules_changed);
      // The watcher skips the folders the old rules pruned; one the new rules let in must be
      // watched from now on.
      reopen = is_running_;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  watch_ready_->set();
  if (reopen && !failure) {
    reopened_for_rules_ = true;
    watch_task_->spawn(co_await asio::this_coro::executor, watch_loop());
    co_return;
  }
  if (!failure) co_return;
  if (co_await cancelled(failure)) {
    logger()->info("File watcher cancelled");
    co_return;
  }
  logger()->error("Error in file watcher: {}", failure_text(failure));
  if (!is_running_) co_return;
  co_await clock_->sleep_for(tuning_.watcher_restart_delay);
  if (is_running_ && watch_task_)
    watch_task_->spawn(co_await asio::this_coro::executor, watch_loop());
}

bool WorkspaceSyncManager::is_rule_file(const std::string& abs_path) const {
  const auto slash = abs_path.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string_view name = std::string_view(abs_path).substr(slash + 1);
  if (std::find(IGNORE_FILES.begin(), IGNORE_FILES.end(), name) == IGNORE_FILES.end()) return false;
  return !rules_->prunes(slash == 0 ? "/" : abs_path.substr(0, slash));
}

Task<> WorkspaceSyncManager::catch_up_after_watch_start() {
  // After the initial sync (a watcher that failed or was reopened), anything may have changed.
  const bool reopened = std::exchange(reopened_for_rules_, false);
  if (initial_sync_complete_) {
    co_await rescan(reopened ? RescanReason::rules_changed : RescanReason::lost_events);
    co_return;
  }
  // During it, every listed file is read after this point; only new files can be missing.
  const std::string dir = workspace_dir_;
  auto scan = [dir] { return scan_workspace(dir); };
  ScanResult now_listed = co_await run_on(worker_executor(WorkerPool::sync), std::move(scan));
  if (!is_running_) co_return;
  const double now = now_seconds();
  std::vector<std::string> listed = std::move(now_listed.project_files);
  adopt_scan(std::move(now_listed));
  for (const auto& p : listed)
    if (project_files_abs_.count(p) == 0) record_change(ChangeKind::added, p, now);
}

}  // namespace corvane
