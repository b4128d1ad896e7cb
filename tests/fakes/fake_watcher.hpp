#pragma once
// File watchers whose change sets the test hands over, for the seam where a sync manager opens its
// watcher (`SyncTuning::open_watcher`). `FakeWatchers` opens them and keeps a line to each, so the
// test decides what the watcher saw and when, and when it fails. Owned
// by the test; used from the loop the managers run on.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async_event.hpp"
#include "platform/file_watcher.hpp"

namespace corvane::testing {

class FakeWatchers {
 public:
  // To put in `SyncTuning::open_watcher`; the watchers it opens stay tied to this object, which
  // must outlive them.
  platform::OpenFileWatcher opener();

  // Runs at each open, before the watcher exists (changes made here are seen by nobody).
  std::function<void(const std::string& root)> before_open;

  std::size_t opened() const { return lines_.size(); }
  // The options the last watcher was opened with.
  const platform::FileWatcherOptions& options() const { return lines_.back()->options; }
  // Whether the last watcher opened is still held by its owner.
  bool open() const { return !lines_.empty() && lines_.back()->alive; }
  // Whether the last watcher waits in `next` with nothing left to hand over.
  bool waiting() const;

  // What the last watcher hands over next.
  void hand_over(std::vector<platform::FileChange> changes);
  // The last watcher's next `next` throws `message`.
  void fail(std::string message);

 private:
  struct Line {
    platform::FileWatcherOptions options;
    std::deque<platform::ChangeSet> sets;
    std::optional<std::string> failure;
    std::shared_ptr<AsyncEvent> arrived;  // while its watcher waits in `next`
    bool alive = true;
    void wake();
  };
  class Watcher;
  static Task<std::unique_ptr<platform::FileWatcher>> open_one(
      FakeWatchers* self, std::string root, platform::FileWatcherOptions options);

  std::vector<std::shared_ptr<Line>> lines_;
};

}  // namespace corvane::testing
