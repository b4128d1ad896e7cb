#include "workspace/sync_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "core/async_event.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/run_on.hpp"
#include "core/text.hpp"
#include "core/worker_pools.hpp"
#include "state/session.hpp"
#include "wire/messages.hpp"

namespace corvane {

namespace {

auto logger() { return log::get("corvane-edge-sync"); }

Json file_message(std::string_view type, const std::string& path,
                  std::optional<std::string> content, const std::string& edge_id,
                  const std::string& user_id) {
  Json payload = Json::object();
  payload["path"] = path;
  if (content) payload["content"] = std::move(*content);
  payload["edgeId"] = edge_id;
  payload["userId"] = user_id;
  Json msg = Json::object();
  msg["type"] = type;
  msg["payload"] = std::move(payload);
  return msg;
}

Json done_message(const std::string& path, const std::string& edge_id, const std::string& user_id,
                  const SyncStats& stats) {
  Json msg = file_message(wire::Edge2FrontAgent::WORKSPACE_FILE_DONE, path, std::nullopt, edge_id,
                          user_id);
  msg["payload"]["stats"] = stats.to_json();
  return msg;
}

}  // namespace

Json SyncStats::to_json() const {
  Json out = Json::object();
  out["files_synced"] = files_synced;
  out["files_skipped"] = files_skipped;
  out["sync_errors"] = sync_errors;
  out["bytes_synced"] = bytes_synced;
  return out;
}

void check_sync_file_count(const std::string& workspace_dir, std::int64_t count,
                           std::int64_t limit) {
  if (count <= limit) return;
  std::string message = fmt::format(
      "Cannot sync workspace {}: contains {} files, which exceeds the limit of {}. Consider "
      "adding more files to .gitignore or .quernignore, or set CORVANE_EDGE_MAX_SYNC_FILES "
      "environment variable to a higher value.",
      workspace_dir, count, limit);
  logger()->error("{}", message);
  throw Error(message);
}

WorkspaceSyncManager::WorkspaceSyncManager(EdgeSession& edge, const std::string& workspace_dir,
                                           std::optional<ScanResult> prescan)
    : edge_(edge),
      workspace_dir_(abspath(workspace_dir)),
      tuning_(sync_registry().tuning()),
      clock_(tuning_.clock ? tuning_.clock : real_clock()),
      rules_(std::make_shared<const WorkspaceRules>(workspace_dir_)),
      prescan_(std::move(prescan)) {}

WorkspaceSyncManager::~WorkspaceSyncManager() = default;

double WorkspaceSyncManager::now_seconds() const {
  return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

Task<bool> WorkspaceSyncManager::cancelled(const std::exception_ptr& failure) {
  // A task that is cancelled may also meet another failure on its way out.
  if (is_cancellation(failure)) co_return true;
  co_return co_await cancel_requested();
}

template <typename F>
void WorkspaceSyncManager::tell_observer(F&& fn) const {
  auto observer = sync_registry().observer();
  if (!observer) return;
  try {
    fn(*observer);
  } catch (...) {
    logger()->error("Error in file sync observer: {}", current_exception_message());
  }
}

Task<> WorkspaceSyncManager::start() {
  if (is_running_) co_return;
  is_running_ = true;
  co_await initialize_file_lists();
  auto ex = co_await asio::this_coro::executor;
  watch_ready_ = std::make_shared<AsyncEvent>();
  batch_task_ = std::make_unique<TaskGroup>();
  batch_task_->spawn(ex, batch_loop());
  watch_task_ = std::make_unique<TaskGroup>();
  watch_task_->spawn(ex, watch_loop());
  logger()->info("Started workspace sync for {}", workspace_dir_);
  co_await initial_sync();
  if (!is_running_)
    throw Error(
        fmt::format("The sync of {} was stopped before its initial sync finished", workspace_dir_));
}

Task<> WorkspaceSyncManager::stop() {
  if (!is_running_) co_return;
  is_running_ = false;
  if (watch_task_) {
    watch_task_->cancel_all();
    co_await watch_task_->join();
  }
  if (batch_task_) {
    batch_task_->cancel_all();
    co_await batch_task_->join();
  }
  watch_task_.reset();
  batch_task_.reset();
  logger()->info("Stopped workspace sync for {}", workspace_dir_);
}

Task<> WorkspaceSyncManager::initialize_file_lists() {
  const auto limit = sync_registry().limits().MAX_SYNC_FILES;
  ScanResult files;
  if (prescan_) {
    // The walk `start_workspace_sync` checked a moment ago: walking again would find the same.
    files = std::move(*prescan_);
    prescan_.reset();
  } else {
    const std::string dir = workspace_dir_;
    auto scan = [dir] { return scan_workspace(dir); };
    files = co_await run_on(worker_executor(WorkerPool::sync), std::move(scan));
    check_sync_file_count(workspace_dir_, static_cast<std::int64_t>(files.project_files.size()),
                          limit);
  }
  const auto count = files.project_files.size();
  project_files_abs_ = std::set<std::string>(std::make_move_iterator(files.project_files.begin()),
                                             std::make_move_iterator(files.project_files.end()));
  adopt_scan(std::move(files));
  logger()->info("Initialized file lists: {} project files to sync (limit: {})", count, limit);
}

void WorkspaceSyncManager::adopt_scan(ScanResult scan) {
  filtered_files_abs_ = std::set<std::string>(std::make_move_iterator(scan.filtered_files.begin()),
                                              std::make_move_iterator(scan.filtered_files.end()));
  filtered_dirs_abs_ = std::set<std::string>(std::make_move_iterator(scan.filtered_folders.begin()),
                                             std::make_move_iterator(scan.filtered_folders.end()));
  rules_ = std::make_shared<const WorkspaceRules>(workspace_dir_, std::move(scan.ignore_files));
}

Task<> WorkspaceSyncManager::initial_sync() {
  logger()->info("Starting initial sync of project files...");
  initial_sync_complete_ = false;
  const std::vector<std::string> snapshot(project_files_abs_.begin(), project_files_abs_.end());
  const std::size_t batch = std::max<std::size_t>(1, tuning_.initial_batch_size);
  const auto max_bytes = sync_registry().limits().MAX_SYNC_BYTES;
  auto ex = co_await asio::this_coro::executor;
  auto batch_paths = [&](std::size_t start) {
    const std::size_t end = std::min(snapshot.size(), start + batch);
    return std::vector<std::string>(snapshot.begin() + static_cast<std::ptrdiff_t>(start),
                                    snapshot.begin() + static_cast<std::ptrdiff_t>(end));
  };
  // Each batch's files are read during the pause before it, so the pause is the only wait.
  auto ready = watch_ready_;  // kept alive across the wait
  if (ready) co_await ready->wait();
  if (!is_running_) co_return;
  ReadBatch next;
  // The changes recorded before a batch's reads started are older than what those reads see.
  std::uint64_t next_seq = change_seq_;
  if (!snapshot.empty()) next = ReadBatch(ex, batch_paths(0), workspace_dir_, max_bytes);
  for (std::size_t start = 0; start < snapshot.size(); start += batch) {
    std::vector<std::string> paths = batch_paths(start);
    const std::uint64_t read_seq = next_seq;
    std::vector<ReadOutcome> reads = co_await next.collect();
    if (!is_running_) co_return;
    for (std::size_t i = 0; i < paths.size(); ++i) co_await sync_file(paths[i], reads[i], read_seq);
    if (start + batch < snapshot.size()) {
      next_seq = change_seq_;
      next = ReadBatch(ex, batch_paths(start + batch), workspace_dir_, max_bytes);
      co_await clock_->sleep_for(tuning_.initial_batch_pause);
    }
  }
  if (!is_running_) co_return;
  co_await send_sync_complete();
  changed_at_.clear();
  logger()->info("Initial sync complete. Stats: {}", py_repr(sync_stats_.to_json()));
}

Task<> WorkspaceSyncManager::sync_file(const std::string& abs_path, ReadOutcome& read,
                                       std::uint64_t read_seq) {
  static const std::string action = "create";
  Outcome outcome = Outcome::read_failed;
  std::optional<std::string> failure;
  try {
    outcome = co_await compare_and_send(action, abs_path, read, read_seq);
    if (outcome == Outcome::read_failed) failure = read.error;
  } catch (...) {
    failure = current_exception_message();
  }
  if (failure) logger()->error("Error syncing file {}: {}", abs_path, *failure);
  // Only the files that exist take part; a link leading outside never does, nor a file that an
  // ignore file changed since the scan now filters.
  if (outcome == Outcome::missing || outcome == Outcome::refused || outcome == Outcome::filtered)
    co_return;
  tell_observer([&](FileSyncObserver& o) { o.file_synced(workspace_dir_, action, abs_path); });
}

Task<WorkspaceSyncManager::Outcome> WorkspaceSyncManager::compare_and_send(
    const std::string& action, const std::string& abs_path, ReadOutcome& r,
    std::optional<std::uint64_t> read_seq) {
  // One named logger and no switch: clang 14 miscompiles temporaries in a switch of a coroutine.
  const auto log = logger();
  if (r.status == ReadOutcome::Status::failed) {
    log->error("Error reading file {}: {}", abs_path, r.error);
    co_return Outcome::read_failed;
  }
  if (r.status == ReadOutcome::Status::missing) {
    log->debug("File no longer exists: {}", abs_path);
    co_return Outcome::missing;
  }
  if (r.status == ReadOutcome::Status::refused) {
    log->debug("Not syncing a path that leads outside the workspace: {}", abs_path);
    co_return Outcome::refused;
  }
  // Judged with the rules in force now: an ignore file may have changed since the change.
  if (!is_potential_project_file(abs_path)) {
    log->debug("Not syncing a file the ignore rules filter: {}", abs_path);
    co_return Outcome::filtered;
  }
  if (read_seq && changed_since(abs_path, *read_seq)) {
    // Changed after this read: the change's own handling reads the file again and sends its
    // newer content, which sending this read could overwrite with the older one.
    log->debug("Changed while the initial sync ran, sent by its change: {}", abs_path);
    co_return Outcome::superseded;
  }
  const FileRead& read = r.read;
  if (skip_if_oversized(abs_path, read.size, read.hash, read.mtime)) co_return Outcome::oversized;
  // Compared and stored with no wait in between: of two paths that handle the same content, the
  // second finds it unchanged.
  auto cached = file_cache_.find(abs_path);
  if (cached != file_cache_.end() && cached->second.hash == read.hash) {
    log->debug("File unchanged (same hash): {}", abs_path);
    store_state(abs_path, read);
    co_return Outcome::unchanged;
  }
  store_state(abs_path, read);
  project_files_abs_.insert(abs_path);
  co_await send_file_sync(action, abs_path, std::move(r.read.content));
  co_return Outcome::sent;
}

void WorkspaceSyncManager::store_state(const std::string& abs_path, const FileRead& read) {
  file_cache_[abs_path] = FileState{read.mtime, read.size, read.hash};
}

bool WorkspaceSyncManager::skip_if_oversized(const std::string& abs_path, std::int64_t size,
                                             const std::string& file_hash, double mtime) {
  const auto limit = sync_registry().limits().MAX_SYNC_BYTES;
  if (size <= limit) return false;
  logger()->warn("Skipping oversized file (size={} bytes > {}): {}", with_commas(size),
                 with_commas(limit), abs_path);
  file_cache_[abs_path] = FileState{mtime, size, file_hash};
  project_files_abs_.insert(abs_path);
  return true;
}

Task<> WorkspaceSyncManager::send_file_sync(std::string action, std::string abs_path,
                                            std::string content) {
  const std::string_view type = action == "create"
                                    ? wire::Edge2FrontAgent::WORKSPACE_FILE_CREATE_SYNC
                                    : wire::Edge2FrontAgent::WORKSPACE_FILE_MODIFY_SYNC;
  Json msg = file_message(type, abs_path, std::move(content), edge_.edge_id(), edge_.user_id());
  co_await edge_.send_response(std::move(msg));
}

Task<> WorkspaceSyncManager::delete_file(std::string abs_path) {
  tell_observer([&](FileSyncObserver& o) { o.file_deleting(workspace_dir_, abs_path); });
  if (project_files_abs_.count(abs_path) == 0) co_return;
  file_cache_.erase(abs_path);
  project_files_abs_.erase(abs_path);
  Json msg = file_message(wire::Edge2FrontAgent::WORKSPACE_FILE_DELETE_SYNC, abs_path, std::nullopt,
                          edge_.edge_id(), edge_.user_id());
  co_await edge_.send_response(std::move(msg));
  logger()->info("Deleted file: {}", abs_path);
}

Task<> WorkspaceSyncManager::send_sync_complete() {
  std::exception_ptr failure;
  if (!initial_sync_complete_) {
    initial_sync_complete_ = true;
    try {
      Json msg = done_message(workspace_dir_, edge_.edge_id(), edge_.user_id(), sync_stats_);
      co_await edge_.send_response(std::move(msg));
      logger()->info("Initial sync complete for workspace: {}", workspace_dir_);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  tell_observer(
      [&](FileSyncObserver& o) { o.sync_completed(workspace_dir_, project_files_abs_.size()); });
  if (failure) std::rethrow_exception(failure);
}

bool WorkspaceSyncManager::is_potential_project_file(const std::string& abs_path) const {
  return rules_->classify(abs_path) == WorkspaceRules::Verdict::project;
}

}  // namespace corvane
