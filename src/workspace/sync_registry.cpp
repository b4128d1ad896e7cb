#include "workspace/sync_registry.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "core/async_event.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/run_on.hpp"
#include "core/worker_pools.hpp"
#include "workspace/scan.hpp"
#include "workspace/sync_manager.hpp"

namespace corvane {

namespace {

auto logger() { return log::get("corvane-edge-sync"); }

std::shared_ptr<ActiveSyncManagers> find_or_create_observable() {
  // Looked up first: creating an existing name logs a warning.
  if (auto existing =
          observable_registry().get_as<ActiveSyncManagers>(ACTIVE_SYNC_MANAGERS_OBSERVABLE))
    return existing;
  return observable_registry().create_dictionary<WorkspaceSyncManager*>(
      ACTIVE_SYNC_MANAGERS_OBSERVABLE);
}

}  // namespace

// A start whose scan runs on a worker; a second start of the folder shares its outcome.
struct SyncRegistry::Start {
  AsyncEvent done;
  std::shared_ptr<WorkspaceSyncManager> manager;
  std::exception_ptr error;
};

SyncRegistry::SyncRegistry() : observable_(find_or_create_observable()) {}

SyncRegistry::~SyncRegistry() = default;

SyncRegistry& sync_registry() {
  static SyncRegistry registry;
  return registry;
}

SyncLimits SyncRegistry::limits() {
  std::lock_guard lock(mutex_);
  if (!limits_) {
    limits_ = parse_sync_limits([](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (!v) return std::nullopt;
      return std::string(v);
    });
  }
  return *limits_;
}

void SyncRegistry::set_limits(SyncLimits limits) {
  std::lock_guard lock(mutex_);
  limits_ = limits;
}

void SyncRegistry::set_observer(std::shared_ptr<FileSyncObserver> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

std::shared_ptr<FileSyncObserver> SyncRegistry::observer() const {
  std::lock_guard lock(mutex_);
  return observer_;
}

void SyncRegistry::reset() {
  {
    std::lock_guard lock(mutex_);
    limits_ = SyncLimits{};
    observer_.reset();
  }
  tuning_ = SyncTuning{};
}

std::shared_ptr<WorkspaceSyncManager> SyncRegistry::find(const std::string& workspace_dir) const {
  auto it = managers_.find(workspace_dir);
  return it == managers_.end() ? nullptr : it->second;
}

bool SyncRegistry::start_pending(const std::string& workspace_dir) const {
  return starting_.count(workspace_dir) != 0;
}

void SyncRegistry::add(const std::string& workspace_dir,
                       std::shared_ptr<WorkspaceSyncManager> manager) {
  WorkspaceSyncManager* listed = manager.get();
  managers_[workspace_dir] = std::move(manager);
  observable_->set_item(workspace_dir, listed);
}

void SyncRegistry::remove(const std::string& workspace_dir, const WorkspaceSyncManager* manager) {
  auto it = managers_.find(workspace_dir);
  if (it == managers_.end() || it->second.get() != manager) return;
  // The caller holds the manager: it does not end here.
  managers_.erase(it);
  observable_->delete_item(workspace_dir);
}

void SyncRegistry::end_start(const std::string& workspace_dir,
                             const std::shared_ptr<Start>& start) {
  start->done.set();
  auto it = starting_.find(workspace_dir);
  if (it != starting_.end() && it->second == start) starting_.erase(it);
}

Task<std::shared_ptr<WorkspaceSyncManager>> SyncRegistry::start(EdgeSession& edge,
                                                                std::string workspace_dir) {
  workspace_dir = abspath(workspace_dir);
  auto log = logger();
  if (auto running = find(workspace_dir)) {
    log->info("Workspace {} is already being synced", workspace_dir);
    co_return running;
  }
  // A start of the same folder is under way (its scan runs on a worker): share its outcome.
  if (auto it = starting_.find(workspace_dir); it != starting_.end()) {
    auto start = it->second;
    co_await start->done.wait();
    if (start->error) std::rethrow_exception(start->error);
    log->info("Workspace {} is already being synced", workspace_dir);
    co_return start->manager;
  }
  auto start = std::make_shared<Start>();
  starting_[workspace_dir] = start;
  const auto generation = generation_;

  std::exception_ptr failure;
  ScanResult files;
  try {
    const auto limit = limits().MAX_SYNC_FILES;
    const std::string dir = workspace_dir;
    auto scan = [dir] { return scan_workspace(dir); };
    files = co_await run_on(worker_executor(WorkerPool::sync), std::move(scan));
    const auto count = static_cast<std::int64_t>(files.project_files.size());
    check_sync_file_count(workspace_dir, count, limit);
    if (generation != generation_)
      throw Error(fmt::format("The connection ended before the sync of {} started", workspace_dir));
    log->info("Pre-sync check passed: {} files to sync (limit: {})", count, limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log->error("Failed to check file count for {}: {}", workspace_dir, failure_text(failure));
    start->error = failure;
    end_start(workspace_dir, start);
    std::rethrow_exception(failure);
  }

  auto manager = std::make_shared<WorkspaceSyncManager>(edge, workspace_dir, std::move(files));
  add(workspace_dir, manager);
  start->manager = manager;
  end_start(workspace_dir, start);

  try {
    co_await manager->start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Clean up even when the failure is our own cancellation.
    co_await asio::this_coro::reset_cancellation_state();
    remove(workspace_dir, manager.get());
    log->error("Failed to start sync for {}: {}", workspace_dir, failure_text(failure));
    co_await manager->stop();
    std::rethrow_exception(failure);
  }
  log->info("Started syncing workspace: {}", workspace_dir);
  co_return manager;
}

Task<bool> SyncRegistry::stop(std::string workspace_dir) {
  workspace_dir = abspath(workspace_dir);
  auto manager = find(workspace_dir);
  if (!manager) {
    logger()->info("Workspace {} was not being synced", workspace_dir);
    co_return false;
  }
  co_await manager->stop();
  remove(workspace_dir, manager.get());
  logger()->info("Stopped syncing workspace: {}", workspace_dir);
  co_return true;
}

Task<> SyncRegistry::stop_all() {
  ++generation_;
  // In the order they started.
  const std::vector<std::string> folders = observable_->keys();
  for (const auto& dir : folders) co_await stop(dir);
  logger()->info("Stopped all workspace syncs");
}

Task<std::shared_ptr<WorkspaceSyncManager>> start_workspace_sync(EdgeSession& edge,
                                                                 std::string workspace_dir) {
  return sync_registry().start(edge, std::move(workspace_dir));
}

Task<bool> stop_workspace_sync(std::string workspace_dir) {
  return sync_registry().stop(std::move(workspace_dir));
}

Task<> stop_all_syncs() { return sync_registry().stop_all(); }

void set_file_sync_observer(std::shared_ptr<FileSyncObserver> observer) {
  sync_registry().set_observer(std::move(observer));
}

std::shared_ptr<FileSyncObserver> file_sync_observer() { return sync_registry().observer(); }

std::shared_ptr<ActiveSyncManagers> active_sync_managers() {
  return sync_registry().managers_observable();
}

}  // namespace corvane
