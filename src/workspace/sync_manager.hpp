#pragma once
// Keeps the service's copy of a workspace's project files current. A `WorkspaceSyncManager`
// sends every project file once (the initial sync), then watches the folder and sends each
// created, changed or deleted file in batches, skipping unchanged content (MD5) and files above
// `MAX_SYNC_BYTES`. A file is judged by the rules of the scan wherever it comes from (the
// ignore files, the filtered names and extensions, the access test), and a changed ignore file
// means new rules at once. Managers start lazily (`ensure_workspace_synced`) and all stop when the
// connection to the service ends (`stop_all_syncs`). The running ones are listed in
// `active_sync_managers()` (workspace/sync_hooks.hpp).
//
// The module operations and every manager run on the edge's loop. File reads and digests run on
// the hash pool; folder walks on a worker thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "platform/file_watcher.hpp"
#include "workspace/pending_changes.hpp"
#include "workspace/scan.hpp"
#include "workspace/sync_settings.hpp"
#include "workspace/workspace_rules.hpp"

namespace corvane {

class EdgeSession;

// What the manager last saw of one file.
struct FileState {
  double mtime = 0;  // seconds, taken just before reading
  std::int64_t size = 0;
  std::string hash;  // MD5 of the bytes read, 32 lower-case hex digits
  bool operator==(const FileState&) const = default;
};

// One read of a file, done on the hash pool.
struct FileRead {
  std::string content;  // UTF-8; invalid sequences replaced by U+FFFD (empty above the limit)
  std::string hash;
  std::int64_t size = 0;
  double mtime = 0;
};

struct SyncStats {
  std::int64_t files_synced = 0;
  std::int64_t files_skipped = 0;
  std::int64_t sync_errors = 0;
  std::int64_t bytes_synced = 0;
  Json to_json() const;
};

// Owned by the module (started by `start_workspace_sync`, dropped after `stop`); every member is
// used from the edge's loop. The edge must outlive the manager's running time: the edge stops
// all managers when its connection ends.
class WorkspaceSyncManager {
 public:
  using Change = std::pair<platform::ChangeKind, std::string>;

  WorkspaceSyncManager(EdgeSession& edge, const std::string& workspace_dir);
  ~WorkspaceSyncManager();
  WorkspaceSyncManager(const WorkspaceSyncManager&) = delete;
  WorkspaceSyncManager& operator=(const WorkspaceSyncManager&) = delete;

  // Scans, starts the watcher and the batch processor, runs the initial sync and registers the
  // manager. Throws when the workspace is over the file-count limit, or when the manager was
  // stopped before its initial sync finished.
  Task<> start();
  // Ends the background tasks (waiting for them) and unregisters the manager.
  Task<> stop();

  Task<> initialize_file_lists();
  Task<> initial_sync();
  // Reads, compares and sends one file; failures are logged and end the call normally.
  Task<> sync_file(std::string action, std::string abs_path);
  Task<> _send_file_sync(std::string action, std::string abs_path, std::string content);
  // Forgets one file and reports its deletion, when the service has it.
  Task<> delete_file(std::string abs_path);
  Task<> _send_sync_complete_signal();
  // Whether the scan, with the ignore rules in force now, would list the file as a project file.
  bool _is_potential_project_file(const std::string& abs_path) const;
  Task<> _process_file_batch(std::vector<Change> file_changes);
  Task<FileRead> _read_file_async(std::string file_path);
  bool _should_skip_oversized_file(const std::string& abs_path, std::int64_t size,
                                   const std::string& file_hash, double mtime);
  SyncStats get_sync_stats() const { return sync_stats_; }

  const std::string& workspace_dir() const { return workspace_dir_; }
  bool is_running() const { return is_running_; }
  bool initial_sync_complete() const { return initial_sync_complete_; }
  std::size_t project_file_count() const { return project_files_abs_.size(); }
  bool is_project_file(const std::string& abs_path) const {
    return project_files_abs_.count(abs_path) != 0;
  }
  const std::map<std::string, FileState>& file_cache() const { return file_cache_; }

  // Acts as if the watcher had lost events now (the kernel's queue overflowed): for tests of
  // the recovery. Does nothing while no watcher runs.
  void simulate_watcher_overflow();

  // What reading one file on the hash pool came to (sync_manager.cpp).
  struct ReadOutcome;

 private:
  Task<> _watch_files();
  Task<> _batch_processor();
  // Reads on the hash pool, started at once and awaited later; a missing or refused file is
  // reported as such instead of failing.
  struct PendingReads;
  std::shared_ptr<PendingReads> start_reads(const Executor& ex, std::vector<std::string> paths);
  static Task<std::vector<ReadOutcome>> finish_reads(std::shared_ptr<PendingReads> reads);
  Task<std::vector<ReadOutcome>> read_files(std::vector<std::string> paths);
  // Compares and sends one file already read (the common part of `sync_file`).
  Task<> sync_read_file(const std::string& action, const std::string& abs_path, ReadOutcome& read);
  void record_change(platform::ChangeKind kind, const std::string& abs_path, double now);
  // An ignore file in a folder the walk enters: changing it changes the rules.
  bool is_rule_file(const std::string& abs_path) const;
  // Whether a change of `abs_path` was recorded after `seq` (a value of change_seq_), during
  // the initial sync.
  bool changed_since(const std::string& abs_path, std::uint64_t seq) const;
  // Takes a scan's lists and ignore rules as the manager's.
  void adopt_scan(ScanResult scan);
  // Scans again, takes the scan's rules, and queues the differences from what the manager knows
  // as changes: after lost events, and when an ignore file changed (a known file the new rules
  // filter is reported deleted; one they let in is sent).
  enum class RescanReason { lost_events, rules_changed };
  Task<> rescan(RescanReason reason);
  Task<> rescan_for_lost_events() { co_await rescan(RescanReason::lost_events); }
  // Changes made between the walk that listed the files and the watches being in place were
  // reported to nobody: once the watcher is open, look for them.
  Task<> catch_up_after_watch_start();
  // The initial sync reads no file before the watches are in place (or the watcher failed),
  // so a change after a file's read is always seen.
  struct WatchReady;
  void mark_watch_ready();
  Task<> wait_watch_ready();
  void store_state(const std::string& abs_path, const FileRead& read);
  template <typename F>
  void tell_observer(F&& fn) const;

  EdgeSession& edge_;
  const std::string workspace_dir_;
  bool is_running_ = false;
  bool initial_sync_complete_ = false;
  std::map<std::string, FileState> file_cache_;
  std::set<std::string> project_files_abs_;  // sorted: the files below a folder are a range
  std::set<std::string> filtered_files_abs_;
  std::set<std::string> filtered_dirs_abs_;
  // The rules of the last scan; shared with the watcher's walk (immutable).
  std::shared_ptr<const WorkspaceRules> rules_;
  PendingChanges pending_changes_;
  // Every recorded change advances change_seq_; while the initial sync runs, the value at each
  // path's last change is kept, so that a file read before its change is not sent after the
  // change's newer content.
  std::uint64_t change_seq_ = 0;
  std::unordered_map<std::string, std::uint64_t> changed_at_;
  bool rules_changing_ = false;      // a rescan is rebuilding the rules: batches wait
  bool reopened_for_rules_ = false;  // the watcher was opened again under new rules
  SyncStats sync_stats_;
  std::unique_ptr<TaskGroup> watch_task_;
  std::unique_ptr<TaskGroup> batch_task_;
  platform::FileWatcher* watcher_ = nullptr;  // while the watcher task holds one
  std::shared_ptr<WatchReady> watch_ready_;   // from `start`
  // The scan `start_workspace_sync` just made, used once instead of walking the folder again.
  std::optional<ScanResult> prescanned_;

  friend Task<std::shared_ptr<WorkspaceSyncManager>> start_workspace_sync(EdgeSession&,
                                                                          std::string);
};

// The running manager of a folder, started when new. Throws when the workspace cannot be synced.
Task<std::shared_ptr<WorkspaceSyncManager>> start_workspace_sync(EdgeSession& edge,
                                                                 std::string workspace_dir);
// True when a manager was stopped.
Task<bool> stop_workspace_sync(std::string workspace_dir);
Task<> stop_all_syncs();
// The running manager of a folder (absolute), or null.
std::shared_ptr<WorkspaceSyncManager> find_sync_manager(const std::string& workspace_dir);
// Whether a start of this folder (absolute) is under way and has not registered it yet.
bool sync_start_pending(const std::string& workspace_dir);
// Releases the hash pool without waiting for running jobs (process shutdown).
void cleanup();

}  // namespace corvane
