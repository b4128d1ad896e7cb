#pragma once
// Keeps the service's copy of a workspace's project files current. A `WorkspaceSyncManager`
// sends every project file once (the initial sync), then watches the folder and sends each
// created, changed or deleted file in batches, skipping unchanged content (MD5) and files above
// `MAX_SYNC_BYTES`. A file is judged by the rules of the scan wherever it comes from (the
// ignore files, the filtered names and extensions, the access test), and a changed ignore file
// means new rules at once. Managers start lazily (`ensure_workspace_synced`) and all stop when the
// connection to the service ends (`stop_all_syncs`); the sync registry
// (workspace/sync_registry.hpp) holds the running ones.
//
// The manager's work is split by job: its life and the compare-and-send path (sync_manager.cpp),
// the watcher loop (sync_watch.cpp), the batch loop (sync_batches.cpp), the rescan
// (sync_rescan.cpp), and the reads and digests (sync_reads.hpp).
//
// Every manager runs on the edge's loop. File reads and digests run on the hash pool; folder walks
// on a worker thread.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/loop.hpp"
#include "platform/file_watcher.hpp"
#include "workspace/pending_changes.hpp"
#include "workspace/scan.hpp"
#include "workspace/sync_reads.hpp"
#include "workspace/sync_registry.hpp"
#include "workspace/sync_settings.hpp"
#include "workspace/workspace_rules.hpp"

namespace corvane {

class AsyncEvent;
class EdgeSession;

// What the manager last saw of one file.
struct FileState {
  double mtime = 0;  // seconds, taken just before reading
  std::int64_t size = 0;
  std::string hash;  // MD5 of the bytes read, 32 lower-case hex digits
  bool operator==(const FileState&) const = default;
};

// Counted on the batch path only: the initial sync's work is not counted.
struct SyncStats {
  std::int64_t files_synced = 0;
  std::int64_t files_skipped = 0;
  std::int64_t sync_errors = 0;
  std::int64_t bytes_synced = 0;
  Json to_json() const;
};

// Throws (and logs) the failure of a workspace with more project files than `MAX_SYNC_FILES`.
void check_sync_file_count(const std::string& workspace_dir, std::int64_t count,
                           std::int64_t limit);

// Owned by the sync registry while it runs (started by `start_workspace_sync`, dropped after
// `stop`); every member is used from the edge's loop. The edge must outlive the manager's running
// time: the edge stops all managers when its connection ends.
class WorkspaceSyncManager {
 public:
  using Change = std::pair<platform::ChangeKind, std::string>;

  // `prescan`: the scan of the folder that passed the file-count check a moment ago; the file
  // lists are taken from it instead of walking the folder again. Without it, `start` scans.
  WorkspaceSyncManager(EdgeSession& edge, const std::string& workspace_dir,
                       std::optional<ScanResult> prescan = std::nullopt);
  ~WorkspaceSyncManager();
  WorkspaceSyncManager(const WorkspaceSyncManager&) = delete;
  WorkspaceSyncManager& operator=(const WorkspaceSyncManager&) = delete;

  // Takes the file lists, starts the watcher and the batch processor and runs the initial sync.
  // Throws when the workspace is over the file-count limit, or when the manager was stopped
  // before its initial sync finished.
  Task<> start();
  // Ends the background tasks, waiting for them.
  Task<> stop();

  SyncStats sync_stats() const { return sync_stats_; }

  const std::string& workspace_dir() const { return workspace_dir_; }
  bool is_running() const { return is_running_; }
  bool initial_sync_complete() const { return initial_sync_complete_; }
  std::size_t project_file_count() const { return project_files_abs_.size(); }
  bool is_project_file(const std::string& abs_path) const {
    return project_files_abs_.count(abs_path) != 0;
  }
  const std::map<std::string, FileState>& file_cache() const { return file_cache_; }

 private:
  Task<> initialize_file_lists();
  Task<> initial_sync();
  Task<> send_file_sync(std::string action, std::string abs_path, std::string content);
  // Forgets one file and reports its deletion, when the service has it.
  Task<> delete_file(std::string abs_path);
  // Tells the service (once) and the observer (each time) that the initial sync is done.
  Task<> send_sync_complete();
  // Whether the scan, with the ignore rules in force now, would list the file as a project file.
  bool is_potential_project_file(const std::string& abs_path) const;
  Task<> process_file_batch(std::vector<Change> file_changes);
  // Records a file above MAX_SYNC_BYTES as known and returns true; it is never sent.
  bool skip_if_oversized(const std::string& abs_path, std::int64_t size,
                         const std::string& file_hash, double mtime);

  // What handling one file that was read came to.
  enum class Outcome {
    sent,
    unchanged,  // same digest as the service's copy
    oversized,  // above MAX_SYNC_BYTES: known, never sent
    read_failed,
    missing,
    refused,     // leads outside the workspace
    filtered,    // the ignore rules in force now filter it
    superseded,  // changed after this read (initial sync): its change sends it
  };
  // The one compare-and-send path of the initial sync and the batches: judges a file already read
  // and sends it when the service's copy differs. `read_seq` (initial sync): the change sequence
  // when the read started. A failed send throws.
  Task<Outcome> compare_and_send(const std::string& action, const std::string& abs_path,
                                 ReadOutcome& read, std::optional<std::uint64_t> read_seq);
  // One file of the initial sync, its failures logged; the observer is told about every file
  // that took part.
  Task<> sync_file(const std::string& abs_path, ReadOutcome& read, std::uint64_t read_seq);

  // The watcher loop (sync_watch.cpp).
  Task<> watch_loop();
  void record_change(platform::ChangeKind kind, const std::string& abs_path, double now);
  // An ignore file in a folder the walk enters: changing it changes the rules.
  bool is_rule_file(const std::string& abs_path) const;
  // Changes made between the walk that listed the files and the watches being in place were
  // reported to nobody: once the watcher is open, look for them.
  Task<> catch_up_after_watch_start();
  // Whether a change of `abs_path` was recorded after `seq` (a value of change_seq_), during
  // the initial sync.
  bool changed_since(const std::string& abs_path, std::uint64_t seq) const;

  // The batch loop (sync_batches.cpp).
  Task<> batch_loop();

  // The rescan (sync_rescan.cpp): scans again, takes the scan's rules, and queues the differences
  // from what the manager knows as changes: after lost events, and when an ignore file changed (a
  // known file the new rules filter is reported deleted; one they let in is sent).
  enum class RescanReason { lost_events, rules_changed };
  Task<> rescan(RescanReason reason);

  // Takes a scan's lists and ignore rules as the manager's.
  void adopt_scan(ScanResult scan);
  void store_state(const std::string& abs_path, const FileRead& read);
  double now_seconds() const;
  // Whether `failure` ended the calling task because its owner cancelled it.
  static Task<bool> cancelled(const std::exception_ptr& failure);
  template <typename F>
  void tell_observer(F&& fn) const;

  EdgeSession& edge_;
  const std::string workspace_dir_;
  const SyncTuning tuning_;  // the registry's when the manager was created
  const std::shared_ptr<Clock> clock_;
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
  // Set once the watches are in place (or the watcher failed): the initial sync reads no file
  // before, so a change after a file's read is always seen. From `start`.
  std::shared_ptr<AsyncEvent> watch_ready_;
  std::optional<ScanResult> prescan_;
};

}  // namespace corvane
