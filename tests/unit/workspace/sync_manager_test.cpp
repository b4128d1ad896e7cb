// The sync manager against a recording session, a fake watcher and a fake clock: what the service
// and the observer get, the limits, the batches, and which workspace a path starts.

#include "workspace/sync_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <mutex>

#include "fakes/fake_clock.hpp"
#include "fakes/fake_session.hpp"
#include "fakes/fake_watcher.hpp"
#include "support/log_capture.hpp"
#include "temp_tree.hpp"
#include "workspace/ensure_synced.hpp"
#include "workspace/sync_hooks.hpp"
#include "workspace/sync_registry.hpp"
#include "workspace/sync_settings.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using platform::ChangeKind;

struct ParseCase {
  const char* name;
  std::optional<std::string> bytes, files;
  std::optional<SyncLimits> expected;  // nullopt: refused
  const char* named = "";              // the variable the refusal names
};

class SyncLimitsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SyncLimitsParse, ReadsWholeNumbersAndNamesTheVariableOfABadOne) {
  const auto& c = GetParam();
  auto env = [&](const char* name) -> std::optional<std::string> {
    return std::string(name) == "CORVANE_EDGE_MAX_SYNC_BYTES" ? c.bytes : c.files;
  };
  if (c.expected) {
    SyncLimits got = parse_sync_limits(env);
    EXPECT_EQ(got.MAX_SYNC_BYTES, c.expected->MAX_SYNC_BYTES);
    EXPECT_EQ(got.MAX_SYNC_FILES, c.expected->MAX_SYNC_FILES);
  } else {
    try {
      parse_sync_limits(env);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncLimitsParse,
    ::testing::Values(
        ParseCase{"defaults", std::nullopt, std::nullopt, SyncLimits{102400, 2000}},
        ParseCase{"set", "5", " 7 ", SyncLimits{5, 7}},
        ParseCase{"signed", "+5", "-1", SyncLimits{5, -1}},
        ParseCase{"fraction", "1.5", std::nullopt, std::nullopt, "CORVANE_EDGE_MAX_SYNC_BYTES"},
        ParseCase{"words", std::nullopt, "many", std::nullopt, "CORVANE_EDGE_MAX_SYNC_FILES"},
        ParseCase{"empty", std::nullopt, "", std::nullopt, "CORVANE_EDGE_MAX_SYNC_FILES"},
        ParseCase{"unit", "100k", std::nullopt, std::nullopt, "CORVANE_EDGE_MAX_SYNC_BYTES"}),
    [](const auto& info) { return std::string(info.param.name); });

// Records the observer's calls, as the sidecar's hooks would see them.
class RecordingObserver : public FileSyncObserver {
 public:
  void file_synced(const std::string& ws, const std::string& action,
                   const std::string& path) override {
    std::lock_guard lock(m);
    calls.push_back("synced " + action + " " + path + " in " + ws);
    if (throw_on_sync) throw std::runtime_error("observer broke");
  }
  void file_deleting(const std::string& ws, const std::string& path) override {
    std::lock_guard lock(m);
    calls.push_back("deleting " + path + " in " + ws);
  }
  void sync_completed(const std::string& ws, std::size_t count) override {
    std::lock_guard lock(m);
    calls.push_back("completed " + ws + " with " + std::to_string(count));
  }
  std::mutex m;
  std::vector<std::string> calls;
  bool throw_on_sync = false;
};

class SyncManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_registry().reset();
    sync_registry().tuning().clock = clock;
    sync_registry().tuning().open_watcher = watchers.opener();
    observer = std::make_shared<RecordingObserver>();
    sync_registry().set_observer(observer);
  }
  void TearDown() override {
    run([]() -> Task<> { co_await stop_all_syncs(); }());
    sync_registry().reset();
  }

  void use_workspaces(std::vector<std::string> rels) {
    Json paths = Json::array();
    for (auto& r : rels) paths.push_back(t.path(r));
    Json data = Json::object();
    data["workspacepaths"] = paths;
    session.use_edge_config(data);
  }

  // Runs `task` on the test's loop until it ends (bounded).
  template <typename T = void>
  void run(Task<T> task, std::exception_ptr* failure = nullptr) {
    bool done = false;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr ep, auto&&...) {
      done = true;
      if (failure)
        *failure = ep;
      else if (ep)
        std::rethrow_exception(ep);
    });
    run_until([&] { return done; });
  }

  // Runs the loop until `done` holds (bounded: reads and walks run on other threads).
  void run_until(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    ASSERT_TRUE(done());
  }

  // Starts the sync of `dir` straight through the registry; `*out` gets the manager.
  Task<> start_into(std::string dir, std::shared_ptr<WorkspaceSyncManager>* out) {
    *out = co_await start_workspace_sync(session, std::move(dir));
  }

  Task<> ensure(std::string rel, bool* out, bool* finished = nullptr) {
    *out = co_await ensure_workspace_synced(session, t.path(rel));
    if (finished) *finished = true;
  }

  // Starts the sync of the one workspace `rel` and forgets what its initial sync sent.
  void sync_only(const std::string& rel) {
    use_workspaces({rel});
    bool started = false;
    run(ensure(rel, &started));
    ASSERT_TRUE(started);
    session.sent.clear();
  }

  // The watcher hands over one set; returns once the manager has taken it.
  void hand_over(std::vector<platform::FileChange> changes) {
    watchers.hand_over(std::move(changes));
    run_until([&] { return watchers.waiting(); });
  }

  // One batch interval passes; returns once the batch loop waits for the next.
  void next_batch() {
    const auto begun = clock->sleeps_begun();
    clock->advance(sync_registry().tuning().batch_interval);
    run_until([&] { return clock->sleeps_begun() > begun; });
  }

  std::vector<std::string> sent_paths(const std::string& type) const {
    std::vector<std::string> out;
    for (const auto& m : session.of_type(type)) out.push_back(m["payload"]["path"]);
    return out;
  }

  SyncStats stats(const std::string& rel) {
    return sync_registry().find(t.path(rel))->sync_stats();
  }

  asio::io_context io;
  LoopScope scope{io.get_executor()};
  TempTree t;
  FakeSession session;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeWatchers watchers;
  std::shared_ptr<RecordingObserver> observer;
  LogCapture logs{"corvane-edge-sync"};
};

TEST_F(SyncManagerTest, InitialSyncSendsEveryProjectFileOnceThenTheCounters) {
  t.write("ws/a.py", "print(1)\n");
  t.write("ws/exact.txt", std::string(102400, 'e'));
  t.write("ws/big.txt", std::string(102401, 'b'));
  t.write("ws/bad.txt", std::string("ok\xff\xfe", 4));
  t.write("ws/node_modules/x.js", "x");
  t.write("outside/secret.py", "s");
  t.link(t.path("outside/secret.py"), "ws/escape.py");
  use_workspaces({"ws"});

  bool started = false;
  run(ensure("ws/a.py", &started));
  EXPECT_TRUE(started);

  const std::string ws = t.path("ws");
  auto created = session.of_type("workspace:file_create_sync");
  std::map<std::string, std::string> content;
  for (const auto& m : created) {
    EXPECT_EQ(m["payload"].size(), 4u);
    EXPECT_EQ(m["payload"].begin().key(), "path");  // members in their catalogue order
    EXPECT_EQ(m["payload"]["edgeId"], "E1");
    EXPECT_EQ(m["payload"]["userId"], "U1");
    content[m["payload"]["path"]] = m["payload"]["content"];
  }
  EXPECT_EQ(created.size(), content.size()) << "a file was sent twice";
  EXPECT_EQ(content,
            (std::map<std::string, std::string>{{ws + "/a.py", "print(1)\n"},
                                                {ws + "/exact.txt", std::string(102400, 'e')},
                                                {ws + "/bad.txt", "ok\xEF\xBF\xBD\xEF\xBF\xBD"}}));
  EXPECT_TRUE(
      logs.contains("Skipping oversized file (size=102,401 bytes > 102,400): " + ws + "/big.txt"));

  ASSERT_FALSE(session.sent.empty());
  const Json done = session.sent.back();
  EXPECT_EQ(done["type"], "workspace:file_done");
  EXPECT_EQ(done["payload"]["path"], ws);
  EXPECT_EQ(
      done["payload"]["stats"],
      Json::parse(R"({"files_synced":0,"files_skipped":0,"sync_errors":0,"bytes_synced":0})"));

  // One observer call per file that took part (the oversized one too), then the completion with
  // the number of project files.
  std::lock_guard lock(observer->m);
  EXPECT_EQ(observer->calls.size(), 5u);
  EXPECT_EQ(std::count(observer->calls.begin(), observer->calls.end(),
                       "synced create " + ws + "/big.txt in " + ws),
            1);
  EXPECT_EQ(observer->calls.back(), "completed " + ws + " with 4");
  EXPECT_TRUE(active_sync_managers()->contains(ws));
}

TEST_F(SyncManagerTest, AFailingObserverChangesNothing) {
  t.write("ws/a.py", "a");
  use_workspaces({"ws"});
  observer->throw_on_sync = true;
  bool started = false;
  run(ensure("ws", &started));
  EXPECT_EQ(sent_paths("workspace:file_create_sync"), std::vector<std::string>{t.path("ws/a.py")});
  EXPECT_EQ(session.of_type("workspace:file_done").size(), 1u);
  EXPECT_TRUE(logs.contains("Error in file sync observer: observer broke"));
}

TEST_F(SyncManagerTest, ThePathStartsTheInnermostWorkspaceThatHoldsIt) {
  t.write("w/sub/a.txt");
  t.write("w/subway/a.txt");
  use_workspaces({"w", "w/sub", "elsewhere"});
  bool started = false;
  run(ensure("w/sub/a.txt", &started));
  EXPECT_TRUE(started);
  EXPECT_EQ(active_sync_managers()->keys(), std::vector<std::string>{t.path("w/sub")});
  run(ensure("w/subway/a.txt", &started));
  EXPECT_TRUE(started);
  EXPECT_EQ(active_sync_managers()->keys(),
            (std::vector<std::string>{t.path("w/sub"), t.path("w")}));
  // Running already, or in no workspace: nothing starts.
  run(ensure("w/sub/a.txt", &started));
  EXPECT_FALSE(started);
  run(ensure("other/a.txt", &started));
  EXPECT_FALSE(started);
}

// The file-system root holds nothing but itself here: a workspace "/" would otherwise make
// every read walk the whole disk and fail the file limit, again on every request.
TEST_F(SyncManagerTest, TheWorkspaceRootOfTheFileSystemStartsNoSyncForTheFilesBelowIt) {
  t.write("w/a.txt");
  Json data = Json::object();
  data["workspacepaths"] = Json::array({"/"});
  session.use_edge_config(data);
  bool started = true;
  const auto before = std::chrono::steady_clock::now();
  run(ensure("w/a.txt", &started));
  EXPECT_FALSE(started);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(active_sync_managers()->size(), 0u);
  EXPECT_TRUE(session.sent.empty());
}

TEST_F(SyncManagerTest, TwoRequestsArrivingTogetherStartOneManager) {
  t.write("ws/a.py", "a");
  t.write("ws/b.py", "b");
  use_workspaces({"ws"});
  bool first = false, second = false, first_finished = false;
  asio::co_spawn(io, ensure("ws/a.py", &first, &first_finished), asio::detached);
  run(ensure("ws/b.py", &second));
  run_until([&] { return first_finished; });
  EXPECT_NE(first, second);
  EXPECT_EQ(session.of_type("workspace:file_create_sync").size(), 2u);
  EXPECT_EQ(session.of_type("workspace:file_done").size(), 1u);
  EXPECT_EQ(active_sync_managers()->size(), 1u);
}

TEST_F(SyncManagerTest, AWorkspaceOverTheFileLimitIsNotSynced) {
  sync_registry().set_limits(SyncLimits{102400, 2});
  for (auto name : {"a.py", "b.py", "c.py"}) t.write(std::string("ws/") + name);
  use_workspaces({"ws"});
  bool started = false;
  std::exception_ptr failure;
  run(ensure("ws/a.py", &started), &failure);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot sync workspace " + t.path("ws") +
                  ": contains 3 files, which exceeds the limit of 2. Consider adding more files "
                  "to .gitignore or .quernignore, or set CORVANE_EDGE_MAX_SYNC_FILES environment "
                  "variable to a higher value.");
  }
  EXPECT_TRUE(session.sent.empty());
  EXPECT_EQ(active_sync_managers()->size(), 0u);
}

TEST_F(SyncManagerTest, StoppingIsIdempotentAndAnUnknownFolderAnswersNo) {
  t.write("ws/a.py");
  use_workspaces({"ws"});
  bool started = false;
  run(ensure("ws", &started));
  auto manager = sync_registry().find(t.path("ws"));
  ASSERT_TRUE(manager);
  bool stopped = false;
  run([](std::string dir, bool* out) -> Task<> { *out = co_await stop_workspace_sync(dir); }(
                                         t.path("ws"), &stopped));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(manager->is_running());
  run(manager->stop());
  run([](std::string dir, bool* out) -> Task<> { *out = co_await stop_workspace_sync(dir); }(
                                         t.path("ws"), &stopped));
  EXPECT_FALSE(stopped);
  EXPECT_TRUE(logs.contains("Workspace " + t.path("ws") + " was not being synced"));
  // A new start is a new manager that sends everything again.
  session.sent.clear();
  run(ensure("ws", &started));
  EXPECT_TRUE(started);
  EXPECT_EQ(sent_paths("workspace:file_create_sync"), std::vector<std::string>{t.path("ws/a.py")});
}

// The connection ends after N steps of a start, for N = 0, 1, 2... until the start finishes
// first: whatever the start answered, nothing runs afterwards, the observable lists nothing and
// a failed start says why.
TEST_F(SyncManagerTest, AConnectionEndingAtAnyStepOfAStartLeavesNothingRunning) {
  t.write("ws/a.py", "a");
  t.write("ws/b.py", "b");
  const std::string ws = t.path("ws");
  bool finished_first = false;
  for (int steps = 0; !finished_first && steps < 200; ++steps) {
    SCOPED_TRACE("steps " + std::to_string(steps));
    std::shared_ptr<WorkspaceSyncManager> manager;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, start_into(ws, &manager), [&](std::exception_ptr ep) {
      failure = ep;
      done = true;
    });
    for (int i = 0; i < steps && !done; ++i) {
      if (io.stopped()) io.restart();
      io.run_one_for(10ms);
    }
    finished_first = done;
    run([]() -> Task<> { co_await stop_all_syncs(); }());
    run_until([&] { return done; });

    EXPECT_FALSE(sync_registry().find(ws));
    EXPECT_FALSE(sync_registry().start_pending(ws));
    EXPECT_EQ(active_sync_managers()->size(), 0u);
    if (manager) {
      EXPECT_FALSE(manager->is_running());
    }
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        const std::string text = e.what();
        EXPECT_TRUE(text == "The connection ended before the sync of " + ws + " started" ||
                    text == "The sync of " + ws + " was stopped before its initial sync finished")
            << text;
      }
    } else {
      EXPECT_TRUE(manager);
    }
  }
  EXPECT_TRUE(finished_first) << "the start never finished";
}

// Two hand-overs of the watcher within one interval: each file goes once, with what it holds
// when the interval ends.
TEST_F(SyncManagerTest, ChangesWithinOneIntervalAreSentOnceWithTheFinalContent) {
  t.write("ws/a.py", "a1");
  t.write("ws/same.py", "same");
  sync_only("ws");

  t.write("ws/a.py", "a2");
  t.write("ws/short.py", "short-lived");
  t.write("ws/n.py", "n1");
  hand_over({{ChangeKind::modified, t.path("ws/a.py")},
             {ChangeKind::added, t.path("ws/short.py")},
             {ChangeKind::added, t.path("ws/n.py")}});
  t.write("ws/a.py", "a3");
  std::filesystem::remove(t.path("ws/short.py"));
  t.write("ws/n.py", "n2");
  t.write("ws/same.py", "same");
  hand_over({{ChangeKind::modified, t.path("ws/a.py")},
             {ChangeKind::deleted, t.path("ws/short.py")},
             {ChangeKind::modified, t.path("ws/n.py")},
             {ChangeKind::modified, t.path("ws/same.py")}});
  EXPECT_TRUE(session.sent.empty()) << "sent before the interval ended";
  next_batch();

  auto of_path = [&](const std::string& rel) {
    std::vector<Json> out;
    for (const auto& m : session.sent)
      if (m["payload"]["path"] == t.path(rel)) out.push_back(m);
    return out;
  };
  auto a = of_path("ws/a.py");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["type"], "workspace:file_modify_sync");
  EXPECT_EQ(a[0]["payload"]["content"], "a3");
  EXPECT_TRUE(of_path("ws/short.py").empty());
  // Created in one hand-over and changed in the next: one message, a modification.
  auto n = of_path("ws/n.py");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["type"], "workspace:file_modify_sync");
  EXPECT_EQ(n[0]["payload"]["content"], "n2");
  // The same content again: nothing sent, counted as skipped.
  EXPECT_TRUE(of_path("ws/same.py").empty());
  EXPECT_EQ(stats("ws").files_skipped, 1);
}

// A file that the new ignore rules take back from the service and that changes again before the
// batch goes: the later change must not cancel the deletion the rules queued.
TEST_F(SyncManagerTest, AFileIgnoredAndThenChangedStillLeavesTheService) {
  t.write("ws/a.py", "a1");
  t.write("ws/keep.py", "k1");
  sync_only("ws");

  t.write("ws/.gitignore", "a.py\n");
  hand_over({{ChangeKind::added, t.path("ws/.gitignore")}});
  t.write("ws/a.py", "a2");
  hand_over({{ChangeKind::modified, t.path("ws/a.py")}});
  next_batch();
  EXPECT_EQ(sent_paths("workspace:file_delete_sync"), std::vector<std::string>{t.path("ws/a.py")});
  EXPECT_EQ(sent_paths("workspace:file_create_sync"),
            std::vector<std::string>{t.path("ws/.gitignore")});
  EXPECT_TRUE(sent_paths("workspace:file_modify_sync").empty());

  // Ignored from now on: a later change sends nothing.
  t.write("ws/a.py", "a3");
  hand_over({{ChangeKind::modified, t.path("ws/a.py")}});
  session.sent.clear();
  next_batch();
  EXPECT_TRUE(session.sent.empty()) << session.sent.size();
}

// The counters describe the batches' work; the initial sync's is not counted.
TEST_F(SyncManagerTest, BatchesCountWhatTheySendSkipAndFailToRead) {
  t.write("ws/a.py", "a1");
  t.write("ws/same.py", "s");
  sync_only("ws");
  EXPECT_EQ(stats("ws").to_json(), SyncStats{}.to_json());

  t.write("ws/a.py", "a22");
  t.write("ws/new.py", "nn");
  t.mkdir("ws/folder.py");  // named like a file, read like one: fails
  hand_over({{ChangeKind::modified, t.path("ws/a.py")},
             {ChangeKind::modified, t.path("ws/same.py")},
             {ChangeKind::added, t.path("ws/folder.py")},
             {ChangeKind::added, t.path("ws/new.py")}});
  next_batch();

  EXPECT_EQ(stats("ws").to_json(), Json::parse(R"({"files_synced":2,"files_skipped":1,
                                                   "sync_errors":1,"bytes_synced":5})"));
  EXPECT_EQ(sent_paths("workspace:file_modify_sync"), std::vector<std::string>{t.path("ws/a.py")});
  EXPECT_EQ(sent_paths("workspace:file_create_sync"),
            std::vector<std::string>{t.path("ws/new.py")});
  EXPECT_EQ(
      logs.lines_starting("Error reading file " + t.path("ws/folder.py") + ": [Errno 21]").size(),
      1u);
}

// A watcher that fails is opened again after 5 s, and what changed while none looked is sent.
TEST_F(SyncManagerTest, AFailedWatcherIsOpenedAgainAfterAPauseAndNothingIsMissed) {
  t.write("ws/a.py", "a1");
  sync_only("ws");

  watchers.fail("watch broke");
  run_until([&] { return !watchers.open(); });
  EXPECT_TRUE(logs.contains("Error in file watcher: watch broke"));
  t.write("ws/a.py", "a22");
  t.write("ws/b.py", "b1");
  auto begun = clock->sleeps_begun();
  clock->advance(4999ms);
  run_until([&] { return clock->sleeps_begun() > begun; });  // a batch came and went
  EXPECT_EQ(watchers.opened(), 1u);
  EXPECT_TRUE(session.sent.empty());

  clock->advance(1ms);
  run_until([&] { return watchers.opened() == 2 && watchers.waiting(); });
  next_batch();
  EXPECT_EQ(sent_paths("workspace:file_modify_sync"), std::vector<std::string>{t.path("ws/a.py")});
  EXPECT_EQ(sent_paths("workspace:file_create_sync"), std::vector<std::string>{t.path("ws/b.py")});
  EXPECT_EQ(session.sent.back()["payload"]["content"], "b1");
}

}  // namespace
}  // namespace corvane::testing
