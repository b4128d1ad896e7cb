#include "workspace/sync_manager.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "state/session.hpp"
#include "wire/messages.hpp"
#include "workspace/file_filter.hpp"
#include "workspace/path_access.hpp"
#include "workspace/scan.hpp"
#include "workspace/sync_hooks.hpp"

namespace corvane {

using platform::ChangeKind;

namespace {

auto logger() { return log::get("corvane-edge-sync"); }

double loop_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double mtime_of(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string errno_text(int err, const std::string& path) {
  return fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path);
}

std::string describe(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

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

// What reading one file on the hash pool came to.
struct WorkspaceSyncManager::ReadOutcome {
  enum class Status { ok, missing, refused, failed };
  Status status = Status::failed;
  FileRead read;
  std::string error;
};

namespace {

using ReadOutcome = WorkspaceSyncManager::ReadOutcome;

// Reads and digests one file; runs on the hash pool. Content above `max_bytes` is digested but
// not kept, so a huge file costs no memory.
ReadOutcome read_one(const std::string& path, const std::string& workspace_dir,
                     std::int64_t max_bytes) {
  ReadOutcome out;
  if (!is_path_allowed(path, {workspace_dir})) {
    out.status = ReadOutcome::Status::refused;
    return out;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out.status = errno == ENOENT || errno == ENOTDIR ? ReadOutcome::Status::missing
                                                     : ReadOutcome::Status::failed;
    out.error = errno_text(errno, path);
    return out;
  }
  if (S_ISDIR(st.st_mode)) {
    out.error = errno_text(EISDIR, path);
    return out;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.status = errno == ENOENT ? ReadOutcome::Status::missing : ReadOutcome::Status::failed;
    out.error = errno_text(errno, path);
    return out;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr);
  std::string bytes;
  if (st.st_size > 0 && st.st_size <= max_bytes)
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::int64_t total = 0;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno_text(errno, path);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(n));
    total += n;
    if (total <= max_bytes) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (!bytes.empty()) {
      std::string().swap(bytes);
    }
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &md_len);
  static constexpr char hex[] = "0123456789abcdef";
  out.read.hash.reserve(md_len * 2);
  for (unsigned i = 0; i < md_len; ++i) {
    out.read.hash += hex[md[i] >> 4];
    out.read.hash += hex[md[i] & 15];
  }
  out.read.size = total;
  out.read.mtime = mtime_of(st);
  out.read.content = is_valid_utf8(bytes) ? std::move(bytes) : utf8_replace_invalid(bytes);
  out.status = ReadOutcome::Status::ok;
  return out;
}

// The scan of a workspace, with what links take outside it left out (the access test).
ScanResult scan_workspace(const std::string& workspace_dir) {
  ScanOptions options;
  options.inside = {workspace_dir};
  return get_filtered_files_and_folders(workspace_dir, options);
}

// Module state; the edge's loop only.
struct Starting {
  std::shared_ptr<asio::steady_timer> done;
  bool finished = false;
  std::shared_ptr<WorkspaceSyncManager> manager;
  std::exception_ptr error;
};
std::map<std::string, std::shared_ptr<Starting>> starting;
std::map<std::string, std::shared_ptr<WorkspaceSyncManager>> owned;
// Advanced by `stop_all_syncs`, so that a start begun on an ended connection gives up.
std::uint64_t connection_generation = 0;

void finish_starting(const std::string& dir, const std::shared_ptr<Starting>& state) {
  state->finished = true;
  state->done->cancel();
  auto it = starting.find(dir);
  if (it != starting.end() && it->second == state) starting.erase(it);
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

WorkspaceSyncManager::WorkspaceSyncManager(EdgeSession& edge, const std::string& workspace_dir)
    : edge_(edge),
      workspace_dir_(abspath(workspace_dir)),
      rules_(std::make_shared<const WorkspaceRules>(workspace_dir_)) {}

WorkspaceSyncManager::~WorkspaceSyncManager() = default;

template <typename F>
void WorkspaceSyncManager::tell_observer(F&& fn) const {
  auto observer = file_sync_observer();
  if (!observer) return;
  try {
    fn(*observer);
  } catch (const std::exception& e) {
    logger()->error("Error in file sync observer: {}", e.what());
  } catch (...) {
    logger()->error("Error in file sync observer: {}", "Unknown error");
  }
}

Task<> WorkspaceSyncManager::start() {
  if (is_running_) co_return;
  is_running_ = true;
  co_await initialize_file_lists();
  auto ex = co_await asio::this_coro::executor;
  watch_ready_ = std::make_shared<WatchReady>(ex);
  batch_task_ = std::make_unique<TaskGroup>();
  batch_task_->spawn(ex, _batch_processor());
  watch_task_ = std::make_unique<TaskGroup>();
  watch_task_->spawn(ex, _watch_files());
  logger()->info("Started workspace sync for {}", workspace_dir_);
  co_await initial_sync();
  if (!is_running_)
    throw Error(
        fmt::format("The sync of {} was stopped before its initial sync finished", workspace_dir_));
  active_sync_managers()->set_item(workspace_dir_, this);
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
  auto managers = active_sync_managers();
  if (managers->contains(workspace_dir_)) managers->delete_item(workspace_dir_);
}

Task<> WorkspaceSyncManager::initialize_file_lists() {
  const std::string dir = workspace_dir_;
  ScanResult files;
  if (prescanned_) {
    // The walk `start_workspace_sync` made a moment ago: walking again would find the same.
    files = std::move(*prescanned_);
    prescanned_.reset();
  } else {
    auto scan = [dir] { return scan_workspace(dir); };
    files = co_await run_on(sync_worker_executor(), std::move(scan));
  }
  const auto limit = sync_limits().MAX_SYNC_FILES;
  const auto count = static_cast<std::int64_t>(files.project_files.size());
  if (count > limit)
    throw Error(fmt::format(
        "Workspace has {} files to sync, which exceeds the limit of {}. Consider adding more "
        "files to .gitignore or .quernignore, or set CORVANE_EDGE_MAX_SYNC_FILES environment "
        "variable to a higher value.",
        count, limit));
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
  const SyncTuning tuning = sync_tuning();
  const std::string create_action = "create";
  const std::vector<std::string> snapshot(project_files_abs_.begin(), project_files_abs_.end());
  const std::size_t batch = std::max<std::size_t>(1, tuning.initial_batch_size);
  auto ex = co_await asio::this_coro::executor;
  auto batch_paths = [&](std::size_t start) {
    const std::size_t end = std::min(snapshot.size(), start + batch);
    return std::vector<std::string>(snapshot.begin() + static_cast<std::ptrdiff_t>(start),
                                    snapshot.begin() + static_cast<std::ptrdiff_t>(end));
  };
  // Each batch's files are read during the pause before it, so the pause is the only wait.
  co_await wait_watch_ready();
  if (!is_running_) co_return;
  std::shared_ptr<PendingReads> next;
  // The changes recorded before a batch's reads started are older than what those reads see.
  std::uint64_t next_seq = change_seq_;
  if (!snapshot.empty()) next = start_reads(ex, batch_paths(0));
  for (std::size_t start = 0; start < snapshot.size(); start += batch) {
    std::vector<std::string> paths = batch_paths(start);
    const std::uint64_t read_seq = next_seq;
    std::vector<ReadOutcome> reads = co_await finish_reads(std::move(next));
    if (!is_running_) co_return;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Only the files that exist take part; a link leading outside never does, nor a file that
      // an ignore file changed since the scan now filters.
      if (reads[i].status == ReadOutcome::Status::missing ||
          reads[i].status == ReadOutcome::Status::refused || !_is_potential_project_file(paths[i]))
        continue;
      if (changed_since(paths[i], read_seq)) {
        // Changed after this read: the change's own handling reads the file again and sends its
        // newer content, which sending this read could overwrite with the older one.
        logger()->debug("Changed while the initial sync ran, sent by its change: {}", paths[i]);
        tell_observer(
            [&](FileSyncObserver& o) { o.file_synced(workspace_dir_, create_action, paths[i]); });
        continue;
      }
      co_await sync_read_file(create_action, paths[i], reads[i]);
    }
    if (start + batch < snapshot.size()) {
      next_seq = change_seq_;
      next = start_reads(ex, batch_paths(start + batch));
      co_await sleep_for(tuning.initial_batch_pause);
    }
  }
  if (!is_running_) co_return;
  co_await _send_sync_complete_signal();
  changed_at_.clear();
  logger()->info("Initial sync complete. Stats: {}", py_repr(sync_stats_.to_json()));
}

struct WorkspaceSyncManager::WatchReady {
  asio::steady_timer timer;
  bool ready = false;
  explicit WatchReady(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
};

void WorkspaceSyncManager::mark_watch_ready() {
  if (!watch_ready_ || watch_ready_->ready) return;
  watch_ready_->ready = true;
  watch_ready_->timer.cancel();
}

Task<> WorkspaceSyncManager::wait_watch_ready() {
  auto signal = watch_ready_;  // kept alive across the wait
  if (!signal || signal->ready) co_return;
  boost::system::error_code ec;
  co_await signal->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct WorkspaceSyncManager::PendingReads {
  std::vector<ReadOutcome> out;
  std::size_t left = 0;
  asio::steady_timer timer;
  explicit PendingReads(const Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
};

std::shared_ptr<WorkspaceSyncManager::PendingReads> WorkspaceSyncManager::start_reads(
    const Executor& ex, std::vector<std::string> paths) {
  auto gather = std::make_shared<PendingReads>(ex);
  gather->out.resize(paths.size());
  gather->left = paths.size();
  const auto max_bytes = sync_limits().MAX_SYNC_BYTES;
  auto pool = hash_pool_executor();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    asio::post(pool, [gather, i, path = std::move(paths[i]), dir = workspace_dir_, max_bytes,
                      work = asio::make_work_guard(ex)]() mutable {
      ReadOutcome r = read_one(path, dir, max_bytes);
      auto back = work.get_executor();
      // `gather` moves along, so that its timer is released on the loop that owns it.
      asio::post(back, [gather = std::move(gather), i, r = std::move(r),
                        work = std::move(work)]() mutable {
        gather->out[i] = std::move(r);
        if (--gather->left == 0) gather->timer.cancel();
      });
    });
  }
  return gather;
}

Task<std::vector<ReadOutcome>> WorkspaceSyncManager::finish_reads(
    std::shared_ptr<PendingReads> gather) {
  boost::system::error_code ec;
  if (gather->left != 0)
    co_await gather->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (gather->left != 0) {
    // Cancelled: the jobs still write into `gather`; let them end before giving up.
    co_await asio::this_coro::reset_cancellation_state();
    while (gather->left != 0)
      co_await gather->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::move(gather->out);
}

Task<std::vector<ReadOutcome>> WorkspaceSyncManager::read_files(std::vector<std::string> paths) {
  if (paths.empty()) co_return std::vector<ReadOutcome>{};
  auto ex = co_await asio::this_coro::executor;
  auto gather = start_reads(ex, std::move(paths));
  co_return co_await finish_reads(std::move(gather));
}

Task<FileRead> WorkspaceSyncManager::_read_file_async(std::string file_path) {
  std::vector<std::string> one{file_path};
  std::vector<ReadOutcome> reads = co_await read_files(std::move(one));
  ReadOutcome& r = reads.front();
  if (r.status == ReadOutcome::Status::refused)
    r.error = fmt::format("Path is outside the workspace {}: {}", workspace_dir_, file_path);
  if (r.status != ReadOutcome::Status::ok) {
    logger()->error("Error reading file {}: {}", file_path, r.error);
    throw Error(r.error);
  }
  co_return std::move(r.read);
}

void WorkspaceSyncManager::store_state(const std::string& abs_path, const FileRead& read) {
  file_cache_[abs_path] = FileState{read.mtime, read.size, read.hash};
}

bool WorkspaceSyncManager::_should_skip_oversized_file(const std::string& abs_path,
                                                       std::int64_t size,
                                                       const std::string& file_hash, double mtime) {
  const auto limit = sync_limits().MAX_SYNC_BYTES;
  if (size <= limit) return false;
  logger()->warn("Skipping oversized file (size={} bytes > {}): {}", with_commas(size),
                 with_commas(limit), abs_path);
  file_cache_[abs_path] = FileState{mtime, size, file_hash};
  project_files_abs_.insert(abs_path);
  return true;
}

Task<> WorkspaceSyncManager::sync_file(std::string action, std::string abs_path) {
  std::vector<std::string> one{abs_path};
  std::vector<ReadOutcome> reads = co_await read_files(std::move(one));
  co_await sync_read_file(action, abs_path, reads.front());
}

Task<> WorkspaceSyncManager::sync_read_file(const std::string& action, const std::string& abs_path,
                                            ReadOutcome& r) {
  try {
    if (r.status == ReadOutcome::Status::refused)
      r.error = fmt::format("Path is outside the workspace {}: {}", workspace_dir_, abs_path);
    if (r.status != ReadOutcome::Status::ok) {
      logger()->error("Error reading file {}: {}", abs_path, r.error);
      throw Error(r.error);
    }
    const FileRead& read = r.read;
    if (!_should_skip_oversized_file(abs_path, read.size, read.hash, read.mtime)) {
      auto cached = file_cache_.find(abs_path);
      if (cached != file_cache_.end() && cached->second.hash == read.hash) {
        logger()->debug("File unchanged (same hash): {}", abs_path);
        store_state(abs_path, read);
      } else {
        store_state(abs_path, read);
        project_files_abs_.insert(abs_path);
        co_await _send_file_sync(action, abs_path, std::move(r.read.content));
      }
    }
  } catch (const std::exception& e) {
    logger()->error("Error syncing file {}: {}", abs_path, e.what());
  }
  tell_observer([&](FileSyncObserver& o) { o.file_synced(workspace_dir_, action, abs_path); });
}

Task<> WorkspaceSyncManager::_send_file_sync(std::string action, std::string abs_path,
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

Task<> WorkspaceSyncManager::_send_sync_complete_signal() {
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

bool WorkspaceSyncManager::_is_potential_project_file(const std::string& abs_path) const {
  return rules_->classify(abs_path) == WorkspaceRules::Verdict::project;
}

void WorkspaceSyncManager::record_change(ChangeKind kind, const std::string& abs_path, double now) {
  const bool known = project_files_abs_.count(abs_path) != 0;
  if (!known && kind != ChangeKind::deleted && !_is_potential_project_file(abs_path)) return;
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

void WorkspaceSyncManager::simulate_watcher_overflow() {
  if (watcher_) watcher_->simulate_overflow();
}

Task<> WorkspaceSyncManager::_watch_files() {
  const SyncTuning tuning = sync_tuning();
  std::exception_ptr failure;
  bool reopen = false;
  try {
    platform::FileWatcherOptions options;
    options.quiet = std::chrono::milliseconds(50);
    options.rescan_interval = tuning.watcher_rescan_interval;
    options.max_watches = tuning.max_watches;
    options.skip_folder = [rules = rules_](const std::string& f) { return rules->prunes(f); };
    if (tuning.before_watch) tuning.before_watch();
    std::unique_ptr<platform::FileWatcher> watcher =
        co_await platform::open_file_watcher(workspace_dir_, std::move(options));
    watcher_ = watcher.get();
    mark_watch_ready();
    co_await catch_up_after_watch_start();
    while (!reopen) {
      platform::ChangeSet set = co_await watcher->next(tuning.watcher_timeout);
      if (!is_running_) break;
      if (set.rescan) co_await rescan_for_lost_events();
      if (set.changes.empty()) continue;
      const double now = loop_seconds();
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
  watcher_ = nullptr;
  mark_watch_ready();
  if (reopen && !failure) {
    reopened_for_rules_ = true;
    watch_task_->spawn(co_await asio::this_coro::executor, _watch_files());
    co_return;
  }
  if (!failure) co_return;
  auto state = co_await asio::this_coro::cancellation_state;
  if (is_cancellation(failure) || state.cancelled() != asio::cancellation_type::none) {
    logger()->info("File watcher cancelled");
    co_return;
  }
  logger()->error("Error in file watcher: {}", describe(failure));
  if (!is_running_) co_return;
  co_await sleep_for(tuning.watcher_restart_delay);
  if (is_running_ && watch_task_)
    watch_task_->spawn(co_await asio::this_coro::executor, _watch_files());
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
  ScanResult now_listed = co_await run_on(sync_worker_executor(), std::move(scan));
  if (!is_running_) co_return;
  const double now = loop_seconds();
  std::vector<std::string> listed = std::move(now_listed.project_files);
  adopt_scan(std::move(now_listed));
  for (const auto& p : listed)
    if (project_files_abs_.count(p) == 0) record_change(ChangeKind::added, p, now);
}

Task<> WorkspaceSyncManager::rescan(RescanReason reason) {
  if (reason == RescanReason::lost_events)
    logger()->warn("Rescanning {} for changes that were not reported", workspace_dir_);
  else
    logger()->info("Ignore rules changed: rescanning {}", workspace_dir_);
  // Until the new rules are in force no batch goes out, so nothing leaves under the old ones.
  struct Hold {
    bool& flag;
    explicit Hold(bool& f) : flag(f) { flag = true; }
    ~Hold() { flag = false; }
  } hold(rules_changing_);
  struct Seen {
    double mtime;
    std::int64_t size;
  };
  struct Found {
    ScanResult scan;
    std::map<std::string, Seen> present;
  };
  const std::string dir = workspace_dir_;
  auto look_up = [dir] {
    Found found{scan_workspace(dir), {}};
    for (const auto& p : found.scan.project_files) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        found.present.emplace(p, Seen{mtime_of(st), static_cast<std::int64_t>(st.st_size)});
    }
    return found;
  };
  Found found = co_await run_on(sync_worker_executor(), std::move(look_up));
  if (!is_running_) co_return;
  adopt_scan(std::move(found.scan));
  const double now = loop_seconds();
  // Gone, or filtered by the rules now: the service's copy would never follow the file again,
  // and ignoring a file is how a user takes it back from the service.
  std::vector<std::string> gone;
  for (const auto& p : project_files_abs_)
    if (!found.present.count(p)) gone.push_back(p);
  for (const auto& p : gone) record_change(ChangeKind::deleted, p, now);
  for (const auto& [path, seen] : found.present) {
    auto cached = file_cache_.find(path);
    if (cached != file_cache_.end() && cached->second.mtime == seen.mtime &&
        cached->second.size == seen.size)
      continue;
    record_change(project_files_abs_.count(path) ? ChangeKind::modified : ChangeKind::added, path,
                  now);
  }
}

Task<> WorkspaceSyncManager::_batch_processor() {
  const auto interval = sync_tuning().batch_interval;
  while (is_running_) {
    std::exception_ptr failure;
    try {
      co_await sleep_for(interval);
      if (pending_changes_.empty() || rules_changing_) continue;
      std::vector<PendingChanges::Entry> entries = pending_changes_.take();
      std::vector<std::string> deletions;
      std::vector<Change> others;
      for (auto& e : entries) {
        if (e.kind == ChangeKind::deleted)
          deletions.push_back(std::move(e.path));
        else
          others.emplace_back(e.kind, std::move(e.path));
      }
      for (auto& path : deletions) {
        try {
          co_await delete_file(path);
        } catch (...) {
          if (is_cancellation(std::current_exception())) throw;
        }
      }
      if (!others.empty()) {
        try {
          co_await _process_file_batch(std::move(others));
        } catch (...) {
          if (is_cancellation(std::current_exception())) throw;
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    auto state = co_await asio::this_coro::cancellation_state;
    if (is_cancellation(failure) || state.cancelled() != asio::cancellation_type::none) co_return;
    logger()->error("Error in batch processor: {}", describe(failure));
  }
}

Task<> WorkspaceSyncManager::_process_file_batch(std::vector<Change> file_changes) {
  std::vector<std::string> paths;
  paths.reserve(file_changes.size());
  for (const auto& c : file_changes) paths.push_back(c.second);
  std::vector<ReadOutcome> reads = co_await read_files(paths);
  // One named logger and no switch: clang 14 miscompiles temporaries in a switch of a coroutine.
  const auto log = logger();
  for (std::size_t i = 0; i < file_changes.size(); ++i) {
    const auto& [kind, abs_path] = file_changes[i];
    ReadOutcome& r = reads[i];
    if (r.status == ReadOutcome::Status::failed) {
      log->error("Error reading file {}: {}", abs_path, r.error);
      ++sync_stats_.sync_errors;
      continue;
    }
    if (r.status == ReadOutcome::Status::missing) {
      log->debug("File no longer exists: {}", abs_path);
      continue;
    }
    if (r.status == ReadOutcome::Status::refused) {
      log->debug("Not syncing a path that leads outside the workspace: {}", abs_path);
      continue;
    }
    // Judged with the rules in force now: an ignore file may have changed since the change.
    if (!_is_potential_project_file(abs_path)) {
      log->debug("Not syncing a file the ignore rules filter: {}", abs_path);
      continue;
    }
    const FileRead& read = r.read;
    if (_should_skip_oversized_file(abs_path, read.size, read.hash, read.mtime)) continue;
    auto cached = file_cache_.find(abs_path);
    if (cached != file_cache_.end() && cached->second.hash == read.hash) {
      log->debug("File unchanged (same hash): {}", abs_path);
      ++sync_stats_.files_skipped;
      store_state(abs_path, read);
      continue;
    }
    // A file the service already has that reappears (an editor's save through a renamed
    // temporary file) is a modification, not a second creation.
    const bool known = project_files_abs_.count(abs_path) != 0;
    store_state(abs_path, read);
    project_files_abs_.insert(abs_path);
    const std::string action = kind == ChangeKind::added && !known ? "create" : "modify";
    co_await _send_file_sync(action, abs_path, std::move(r.read.content));
    ++sync_stats_.files_synced;
    sync_stats_.bytes_synced += read.size;
  }
}

std::shared_ptr<WorkspaceSyncManager> find_sync_manager(const std::string& workspace_dir) {
  auto it = owned.find(workspace_dir);
  if (it == owned.end() || !active_sync_managers()->contains(workspace_dir)) return nullptr;
  return it->second;
}

bool sync_start_pending(const std::string& workspace_dir) {
  return starting.count(workspace_dir) != 0;
}

Task<std::shared_ptr<WorkspaceSyncManager>> start_workspace_sync(EdgeSession& edge,
                                                                 std::string workspace_dir) {
  workspace_dir = abspath(workspace_dir);
  auto log = logger();
  if (auto running = find_sync_manager(workspace_dir)) {
    log->info("Workspace {} is already being synced", workspace_dir);
    co_return running;
  }
  // A start of the same folder is under way (its scan runs on a worker): share its outcome.
  if (auto it = starting.find(workspace_dir); it != starting.end()) {
    auto state = it->second;
    boost::system::error_code ec;
    while (!state->finished)
      co_await state->done->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->error) std::rethrow_exception(state->error);
    log->info("Workspace {} is already being synced", workspace_dir);
    co_return state->manager;
  }
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<Starting>();
  state->done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  starting[workspace_dir] = state;
  const auto generation = connection_generation;

  std::exception_ptr failure;
  ScanResult files;
  try {
    const auto limit = sync_limits().MAX_SYNC_FILES;
    const std::string dir = workspace_dir;
    auto scan = [dir] { return scan_workspace(dir); };
    files = co_await run_on(sync_worker_executor(), std::move(scan));
    const auto count = static_cast<std::int64_t>(files.project_files.size());
    if (count > limit) {
      std::string message = fmt::format(
          "Cannot sync workspace {}: contains {} files, which exceeds the limit of {}. Consider "
          "adding more files to .gitignore or .quernignore, or set CORVANE_EDGE_MAX_SYNC_FILES "
          "environment variable to a higher value.",
          workspace_dir, count, limit);
      log->error("{}", message);
      throw Error(message);
    }
    if (generation != connection_generation)
      throw Error(fmt::format("The connection ended before the sync of {} started", workspace_dir));
    log->info("Pre-sync check passed: {} files to sync (limit: {})", count, limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log->error("Failed to check file count for {}: {}", workspace_dir, describe(failure));
    state->error = failure;
    finish_starting(workspace_dir, state);
    std::rethrow_exception(failure);
  }

  auto manager = std::make_shared<WorkspaceSyncManager>(edge, workspace_dir);
  manager->prescanned_ = std::move(files);
  owned[workspace_dir] = manager;
  active_sync_managers()->set_item(workspace_dir, manager.get());
  state->manager = manager;
  finish_starting(workspace_dir, state);

  try {
    co_await manager->start();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Clean up even when the failure is our own cancellation.
    co_await asio::this_coro::reset_cancellation_state();
    auto managers = active_sync_managers();
    if (managers->get(workspace_dir, nullptr) == manager.get())
      managers->delete_item(workspace_dir);
    log->error("Failed to start sync for {}: {}", workspace_dir, describe(failure));
    co_await manager->stop();
    if (auto it = owned.find(workspace_dir); it != owned.end() && it->second == manager)
      owned.erase(it);
    std::rethrow_exception(failure);
  }
  log->info("Started syncing workspace: {}", workspace_dir);
  co_return manager;
}

Task<bool> stop_workspace_sync(std::string workspace_dir) {
  workspace_dir = abspath(workspace_dir);
  auto managers = active_sync_managers();
  if (!managers->contains(workspace_dir)) {
    logger()->info("Workspace {} was not being synced", workspace_dir);
    co_return false;
  }
  auto it = owned.find(workspace_dir);
  std::shared_ptr<WorkspaceSyncManager> manager;
  if (it != owned.end()) manager = it->second;
  if (manager) {
    co_await manager->stop();
  }
  managers->delete_item(workspace_dir);
  if (auto again = owned.find(workspace_dir); again != owned.end() && again->second == manager)
    owned.erase(again);
  logger()->info("Stopped syncing workspace: {}", workspace_dir);
  co_return true;
}

Task<> stop_all_syncs() {
  ++connection_generation;
  const std::vector<std::string> folders = active_sync_managers()->keys();
  for (const auto& dir : folders) co_await stop_workspace_sync(dir);
  logger()->info("Stopped all workspace syncs");
}

void cleanup() { release_hash_pool(); }

}  // namespace corvane
