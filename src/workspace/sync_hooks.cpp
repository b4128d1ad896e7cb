#include "workspace/sync_hooks.hpp"

#include <mutex>

namespace corvane {
namespace {

std::mutex observer_mutex;
std::shared_ptr<FileSyncObserver> current_observer;

}  // namespace

void set_file_sync_observer(std::shared_ptr<FileSyncObserver> observer) {
  std::lock_guard lock(observer_mutex);
  current_observer = std::move(observer);
}

std::shared_ptr<FileSyncObserver> file_sync_observer() {
  std::lock_guard lock(observer_mutex);
  return current_observer;
}

std::shared_ptr<ActiveSyncManagers> active_sync_managers() {
  return observable_registry().create_dictionary<WorkspaceSyncManager*>(
      ACTIVE_SYNC_MANAGERS_OBSERVABLE);
}

}  // namespace corvane
