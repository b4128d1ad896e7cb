#pragma once
// What the sync managers show the rest of the process: the one file-sync observer they tell
// about their work, and the observable map of the managers that are running. The sidecar
// attaches to both to raise its front-end events; the edge knows nothing of front ends. Both are
// held by the sync registry (workspace/sync_registry.hpp); the functions here are its face for
// the other modules.

#include <cstddef>
#include <memory>
#include <string>

#include "state/observable.hpp"

namespace corvane {

class WorkspaceSyncManager;

// Told by every `WorkspaceSyncManager` of the process. Calls come on the loop of the manager
// that made them (the edge's) and must return quickly without changing what the manager does;
// an exception thrown by an observer is logged and dropped by the manager.
class FileSyncObserver {
 public:
  virtual ~FileSyncObserver() = default;
  // After each file of the initial sync was handled, whatever came of it (`action` "create").
  // A file that no longer exists, leads outside the workspace or is filtered now takes no part.
  virtual void file_synced(const std::string& workspace_dir, const std::string& action,
                           const std::string& path) = 0;
  // At the start of each `delete_file(path)`, before it does anything.
  virtual void file_deleting(const std::string& workspace_dir, const std::string& path) = 0;
  // After each `send_sync_complete`; `file_count` is the number of project files then.
  virtual void sync_completed(const std::string& workspace_dir, std::size_t file_count) = 0;
};

// Replaces the process's observer (null removes it). Any thread.
void set_file_sync_observer(std::shared_ptr<FileSyncObserver> observer);
// The current observer, or null. Any thread.
std::shared_ptr<FileSyncObserver> file_sync_observer();

inline constexpr const char* ACTIVE_SYNC_MANAGERS_OBSERVABLE = "active_sync_managers";
// Workspace folder -> its running manager (not owned), in the order they started. Registered in
// `observable_registry()` under the name above; only the sync registry changes it.
using ActiveSyncManagers = ObservableDictionary<WorkspaceSyncManager*>;
std::shared_ptr<ActiveSyncManagers> active_sync_managers();

}  // namespace corvane
