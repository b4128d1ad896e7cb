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
  // Looked up first: creating an existing name logs a warning, and this is called often.
  if (auto existing =
          observable_registry().get_as<ActiveSyncManagers>(ACTIVE_SYNC_MANAGERS_OBSERVABLE))
    return existing;
  return observable_registry().create_dictionary<WorkspaceSyncManager*>(
      ACTIVE_SYNC_MANAGERS_OBSERVABLE);
}

}  // namespace corvane
