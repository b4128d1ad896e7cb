#pragma once
// A recursive file-system watcher: reports the files added, modified and deleted under one
// folder, in groups. Raw events are collected until `quiet` passes without a new one (or
// `max_collect` since the first), so a burst of writes to one file becomes one change.
//
// The Linux implementation (linux/file_watcher_inotify.cpp) watches every folder with inotify and
// adds folders as they appear; it is driven by the loop that awaits `next`, with no thread of its
// own (folder walks go to a worker). A move is reported as a deletion and an addition. When the
// kernel drops events (queue overflow) or refuses more watches, the set says so (`rescan`) and the
// caller compares the folder with what it knows.
//
// Owned by one task; `next` is called from the loop that awaits it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/loop.hpp"

namespace corvane::platform {

enum class ChangeKind { added, modified, deleted };

struct FileChange {
  ChangeKind kind;
  std::string path;  // absolute: the watched folder joined with the names below it
  bool operator==(const FileChange&) const = default;
};

struct ChangeSet {
  std::vector<FileChange> changes;  // each path once, in the order of its first event
  // Events were lost (or are not watched at all): compare the folder with what you know.
  bool rescan = false;
  bool empty() const { return changes.empty() && !rescan; }
};

struct FileWatcherOptions {
  std::chrono::milliseconds quiet{50};
  std::chrono::milliseconds max_collect{400};
  // While folders go unwatched (the system's watch limit), a rescan is asked this often.
  std::chrono::milliseconds rescan_interval{std::chrono::seconds(2)};
  // Folders (and what lies below them) that are not watched. Called on a worker thread; must
  // not touch the caller's state.
  std::function<bool(const std::string& folder)> skip_folder;
  // A watch limit of our own below the system's (0: only the system's); reaching it is handled
  // as the system refusing a watch.
  std::size_t max_watches = 0;
};

// Coalesces raw events into one change per path: a modification after an addition stays an
// addition; any other later change replaces the earlier. A step function of time, so that the
// grouping can be driven without a clock. Not thread-safe.
class ChangeGrouper {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ChangeGrouper(std::chrono::milliseconds quiet, std::chrono::milliseconds max_collect)
      : quiet_(quiet), max_collect_(max_collect) {}

  void add(ChangeKind kind, const std::string& path, TimePoint now);
  // Events were lost at `now`: the set handed over next asks for a rescan.
  void mark_rescan(TimePoint now);
  bool empty() const { return changes_.empty() && !rescan_; }
  // When the collected set is to be handed over (none while empty).
  std::optional<TimePoint> due() const;
  bool ready(TimePoint now) const;
  // The collected set; the grouper starts over empty.
  ChangeSet take();

 private:
  void touched(TimePoint now);

  std::chrono::milliseconds quiet_;
  std::chrono::milliseconds max_collect_;
  std::vector<FileChange> changes_;
  std::unordered_map<std::string, std::size_t> index_;  // path -> its place in changes_
  bool rescan_ = false;
  std::optional<TimePoint> first_;
  std::optional<TimePoint> last_;
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;

  // The next group of changes; an empty set once `timeout` passes without any. Throws when the
  // watched folder itself is gone (or was moved away).
  virtual Task<ChangeSet> next(std::chrono::milliseconds timeout) = 0;
};

// Starts watching `root` (the folder walk runs on a worker thread); the watcher then belongs to
// the awaiting coroutine's loop. Throws when `root` is not a folder.
Task<std::unique_ptr<FileWatcher>> open_file_watcher(std::string root, FileWatcherOptions options);

// The shape of `open_file_watcher`, for users that take their watcher from elsewhere (a fake).
using OpenFileWatcher =
    std::function<Task<std::unique_ptr<FileWatcher>>(std::string root, FileWatcherOptions options)>;

}  // namespace corvane::platform
