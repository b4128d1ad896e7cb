#pragma once
// The workspace sync's process-wide state, held by one owner: the running managers and the starts
// under way, the "active_sync_managers" observable that lists the running managers (written here
// only, so that it always agrees with them), the file-sync observer and the settings. The
// module's operations (`start_workspace_sync`, `stop_workspace_sync`, `stop_all_syncs`) work
// through it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/loop.hpp"
#include "workspace/sync_hooks.hpp"
#include "workspace/sync_settings.hpp"

namespace corvane {

class EdgeSession;
class WorkspaceSyncManager;

// One per process (`sync_registry()`). The settings and the observer may be used from any
// thread; the managers and the starts from the edge's loop only.
class SyncRegistry {
 public:
  SyncRegistry();
  ~SyncRegistry();
  SyncRegistry(const SyncRegistry&) = delete;
  SyncRegistry& operator=(const SyncRegistry&) = delete;

  // Read from the environment on first use (throws as `parse_sync_limits`). Any thread.
  SyncLimits limits();
  void set_limits(SyncLimits limits);
  // Changed only while no manager starts (tests, start-up); each manager copies it when created.
  SyncTuning& tuning() { return tuning_; }

  // The observer every manager tells (null: none). Any thread.
  void set_observer(std::shared_ptr<FileSyncObserver> observer);
  std::shared_ptr<FileSyncObserver> observer() const;

  // The running managers by folder, to watch; only the registry changes it. Any thread.
  const std::shared_ptr<ActiveSyncManagers>& managers_observable() const { return observable_; }

  // The running manager of a folder (absolute), or null.
  std::shared_ptr<WorkspaceSyncManager> find(const std::string& workspace_dir) const;
  // Whether a start of this folder (absolute) is under way and has not registered it yet.
  bool start_pending(const std::string& workspace_dir) const;

  Task<std::shared_ptr<WorkspaceSyncManager>> start(EdgeSession& edge, std::string workspace_dir);
  Task<bool> stop(std::string workspace_dir);
  Task<> stop_all();

  // Back to a new process's state for tests: default limits and tuning, no observer. Running
  // managers are not touched: stop them first (`stop_all`).
  void reset();

 private:
  struct Start;

  void add(const std::string& workspace_dir, std::shared_ptr<WorkspaceSyncManager> manager);
  // Unregisters the folder when `manager` is the one registered there.
  void remove(const std::string& workspace_dir, const WorkspaceSyncManager* manager);
  void end_start(const std::string& workspace_dir, const std::shared_ptr<Start>& start);

  mutable std::mutex mutex_;  // guards limits_ and observer_
  std::optional<SyncLimits> limits_;
  std::shared_ptr<FileSyncObserver> observer_;
  SyncTuning tuning_;
  const std::shared_ptr<ActiveSyncManagers> observable_;
  std::map<std::string, std::shared_ptr<WorkspaceSyncManager>> managers_;
  std::map<std::string, std::shared_ptr<Start>> starting_;
  // Advanced by `stop_all`, so that a start begun on an ended connection gives up.
  std::uint64_t generation_ = 0;
};

SyncRegistry& sync_registry();

// The running manager of a folder, started when new. Throws when the workspace cannot be synced.
Task<std::shared_ptr<WorkspaceSyncManager>> start_workspace_sync(EdgeSession& edge,
                                                                 std::string workspace_dir);
// True when a manager was stopped.
Task<bool> stop_workspace_sync(std::string workspace_dir);
Task<> stop_all_syncs();

}  // namespace corvane
