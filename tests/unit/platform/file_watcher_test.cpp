// The inotify watcher on real folders. Waits are bounded; nothing depends on a fast machine.

#include "platform/file_watcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "support/inotify_flood.hpp"
#include "support/run_to_completion.hpp"
#include "support/temp_dir.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using corvane::testing::run_to_completion;
using corvane::testing::TempDir;
namespace fs = std::filesystem;
constexpr auto kWait = 10s;

class FileWatcherTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.path().string(); }
  std::string p(const std::string& rel) const { return root() + "/" + rel; }

  void open(FileWatcherOptions options = {}) {
    watcher_ = run_to_completion(io_, open_file_watcher(root(), std::move(options)));
  }

  // Merges the watcher's sets (later kinds replace earlier) until `done` holds or time runs out.
  std::map<std::string, ChangeKind> collect_until(
      const std::function<bool(const std::map<std::string, ChangeKind>&, bool rescan)>& done) {
    std::map<std::string, ChangeKind> seen;
    bool rescan = false;
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!done(seen, rescan) && std::chrono::steady_clock::now() < until) {
      ChangeSet set = run_to_completion(io_, watcher_->next(200ms));
      rescan = rescan || set.rescan;
      for (auto& c : set.changes) seen[c.path] = c.kind;
    }
    return seen;
  }

  TempDir dir_;
  asio::io_context io_;
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_F(FileWatcherTest, ReportsAddedModifiedAndDeletedFilesInEveryFolder) {
  dir_.write("sub/old.txt", "1");
  dir_.write("gone.txt", "1");
  open();
  dir_.write("a.txt", "new");
  dir_.write("sub/old.txt", "2");
  fs::remove(p("gone.txt"));
  auto seen = collect_until([&](const auto& s, bool) { return s.size() >= 3; });
  EXPECT_EQ(seen, (std::map<std::string, ChangeKind>{{p("a.txt"), ChangeKind::added},
                                                     {p("sub/old.txt"), ChangeKind::modified},
                                                     {p("gone.txt"), ChangeKind::deleted}}));
}

TEST_F(FileWatcherTest, WatchesNewFoldersAndReportsWhatTheyAlreadyHold) {
  open();
  // Written before the watcher can have seen the folders: found by the walk of the new tree.
  dir_.write("new/deep/c.txt", "c");
  auto seen = collect_until([&](const auto& s, bool) { return s.count(p("new/deep/c.txt")); });
  EXPECT_EQ(seen[p("new/deep/c.txt")], ChangeKind::added);
  // The new folder is watched from now on.
  dir_.write("new/deep/d.txt", "d");
  seen = collect_until([&](const auto& s, bool) { return s.count(p("new/deep/d.txt")); });
  EXPECT_EQ(seen[p("new/deep/d.txt")], ChangeKind::added);
}

TEST_F(FileWatcherTest, AMoveIsADeletionAndAnAddition) {
  dir_.write("a.txt", "a");
  dir_.write("folder/x.txt", "x");
  open();
  fs::rename(p("a.txt"), p("b.txt"));
  fs::rename(p("folder"), p("moved"));
  auto seen = collect_until([&](const auto& s, bool) { return s.size() >= 4; });
  EXPECT_EQ(seen[p("a.txt")], ChangeKind::deleted);
  EXPECT_EQ(seen[p("b.txt")], ChangeKind::added);
  EXPECT_EQ(seen[p("folder")], ChangeKind::deleted);  // the caller expands a folder
  EXPECT_EQ(seen[p("moved/x.txt")], ChangeKind::added);
  // Events in the moved folder carry its new name.
  dir_.write("moved/y.txt", "y");
  seen = collect_until([&](const auto& s, bool) { return s.count(p("moved/y.txt")); });
  EXPECT_EQ(seen.count(p("folder/y.txt")), 0u);
  EXPECT_EQ(seen[p("moved/y.txt")], ChangeKind::added);
}

TEST_F(FileWatcherTest, LostEventsAskForARescan) {
  open();
  if (!corvane::testing::overflow_inotify_queue(root()))
    GTEST_SKIP() << "the inotify queue is too large to overflow here";
  dir_.write("lost.txt", "x");
  dir_.mkdir("later");
  bool rescan = false;
  auto seen = collect_until([&](const auto&, bool r) { return rescan = r; });
  EXPECT_TRUE(rescan);
  EXPECT_EQ(seen.count(p("lost.txt")), 0u) << "the events after the overflow were dropped";
  // A folder created while events were lost is watched after the rescan.
  dir_.write("later/z.txt", "z");
  seen = collect_until([&](const auto& s, bool) { return s.count(p("later/z.txt")); });
  EXPECT_EQ(seen[p("later/z.txt")], ChangeKind::added);
}

TEST_F(FileWatcherTest, AtTheWatchLimitItKeepsAskingForRescans) {
  dir_.write("a/x.txt", "x");
  dir_.write("b/y.txt", "y");
  FileWatcherOptions options;
  options.max_watches = 1;
  options.rescan_interval = 100ms;
  open(options);
  int rescans = 0;
  auto until = std::chrono::steady_clock::now() + kWait;
  while (rescans < 3 && std::chrono::steady_clock::now() < until)
    if (run_to_completion(io_, watcher_->next(200ms)).rescan) ++rescans;
  EXPECT_EQ(rescans, 3);
  // The folders it could watch still report.
  dir_.write("top.txt", "t");
  auto seen = collect_until([&](const auto& s, bool) { return s.count(p("top.txt")); });
  EXPECT_EQ(seen[p("top.txt")], ChangeKind::added);
}

TEST_F(FileWatcherTest, SkippedFoldersAreNotWatched) {
  dir_.mkdir("node_modules");
  FileWatcherOptions options;
  options.skip_folder = [this](const std::string& f) { return f == p("node_modules"); };
  open(options);
  dir_.write("node_modules/x.js", "x");
  dir_.write("src.txt", "s");
  auto seen = collect_until([&](const auto& s, bool) { return s.count(p("src.txt")); });
  EXPECT_EQ(seen.count(p("node_modules/x.js")), 0u);
}

// Home folders and /tmp are links on some systems: the root may be reached through one, and
// changes are reported under the path the watcher was given. Links below it are not followed.
TEST_F(FileWatcherTest, ARootReachedThroughALinkIsWatched) {
  dir_.mkdir("real/sub");
  dir_.mkdir("elsewhere");
  fs::create_directory_symlink(p("real"), p("home"));
  fs::create_directory_symlink(p("elsewhere"), p("real/linked"));
  watcher_ = run_to_completion(io_, open_file_watcher(p("home"), {}));
  dir_.write("elsewhere/x.txt", "x");
  dir_.write("real/sub/a.txt", "a");
  dir_.write("real/b.txt", "b");
  auto seen = collect_until([&](const auto& s, bool) { return s.size() >= 2; });
  EXPECT_EQ(seen, (std::map<std::string, ChangeKind>{{p("home/sub/a.txt"), ChangeKind::added},
                                                     {p("home/b.txt"), ChangeKind::added}}));
}

TEST_F(FileWatcherTest, TheWatchedFolderGoingAwayIsAFailure) {
  TempDir outer;
  fs::create_directories(outer.path() / "w");
  watcher_ = run_to_completion(io_, open_file_watcher((outer.path() / "w").string(), {}));
  fs::remove_all(outer.path() / "w");
  auto until = std::chrono::steady_clock::now() + kWait;
  bool threw = false;
  while (!threw && std::chrono::steady_clock::now() < until) {
    try {
      run_to_completion(io_, watcher_->next(100ms));
    } catch (const std::exception&) {
      threw = true;
    }
  }
  EXPECT_TRUE(threw);
  EXPECT_THROW(run_to_completion(io_, open_file_watcher((outer.path() / "w").string(), {})),
               std::exception);
}

}  // namespace
}  // namespace corvane::platform
