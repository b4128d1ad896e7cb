// Workspace sync through a real edge connected to the service stand-in, on real folders: what
// the service ends up holding after the initial sync and after changes on disk. Real time with
// bounded waits; where an interval matters, the test first waits for a batch to go out so that
// its changes fall well inside the next one.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "edge/edge.hpp"
#include "state/edge_config.hpp"
#include "support/inotify_flood.hpp"
#include "support/running_edge.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "workspace/sync_hooks.hpp"
#include "workspace/sync_manager.hpp"
#include "workspace/sync_registry.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
constexpr auto kWait = 20s;

class RecordingObserver : public FileSyncObserver {
 public:
  void file_synced(const std::string&, const std::string& action,
                   const std::string& path) override {
    add("synced " + action + " " + path);
  }
  void file_deleting(const std::string&, const std::string& path) override {
    add("deleting " + path);
  }
  void sync_completed(const std::string& ws, std::size_t count) override {
    add("completed " + ws + " " + std::to_string(count));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  // The service's message count when each call was made.
  std::function<std::size_t()> messages_so_far;
  std::vector<std::size_t> seen_at;

 private:
  void add(std::string c) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(c));
    seen_at.push_back(messages_so_far ? messages_so_far() : 0);
  }
  std::mutex m_;
  std::vector<std::string> calls_;
};

class SyncOverTheEdge : public ::testing::Test {
 protected:
  void SetUp() override {
    observable_registry().remove(std::string(EDGE_CONFIG_OBSERVABLE));
    sync_registry().reset();
    ws = dir.mkdir("ws").string();
    observer = std::make_shared<RecordingObserver>();
    observer->messages_so_far = [this] { return service.received_count(); };
    sync_registry().set_observer(observer);
  }

  void TearDown() override {
    if (edge_) stop_edge();
    sync_registry().reset();
    observable_registry().remove(std::string(EDGE_CONFIG_OBSERVABLE));
  }

  void start_edge(std::vector<std::string> workspaces = {}) {
    if (workspaces.empty()) workspaces.push_back(ws);
    Json paths = Json::array();
    for (auto& w : workspaces) paths.push_back(w);
    serve_edge_with_workspaces(service, paths);
    EdgeOptions options;
    options.sleep = [](std::chrono::milliseconds) -> Task<> { co_await sleep_for(10ms); };
    edge_.emplace(service.http_url(), options, kWait);
    wait_for_workspaces(paths);
  }

  void wait_for_workspaces(const Json& paths) {
    auto record = [] { return observable_registry().get_as<JsonDictionary>("edge_config"); };
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!(record() && record()->get("workspacepaths") == paths) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(record() && record()->get("workspacepaths") == paths);
  }

  void stop_edge() {
    const bool ended = edge_->stop();
    edge_.reset();
    ASSERT_TRUE(ended) << "the edge's run did not end";
  }

  void request_workspace(const std::string& path) {
    Json msg = Json::object();
    msg["type"] = "ctx:workspace_request";
    msg["payload"] = Json::object();
    msg["payload"]["path"] = path;
    msg["payload"]["requestId"] = "R1";
    service.send(msg);
  }

  std::vector<Json> of_type(const std::string& type, const std::string& path = "") const {
    std::vector<Json> out;
    for (const auto& m : service.received())
      if (m.is_object() && (type.empty() || m.value("type", "") == type) &&
          m["payload"].is_object() && (path.empty() || m["payload"].value("path", "") == path))
        out.push_back(m);
    return out;
  }

  // Waits for the initial sync of `n` managers to have been reported.
  void wait_for_initial_syncs(std::size_t n = 1) {
    ASSERT_TRUE(wait_until([&] { return of_type("workspace:file_done").size() >= n; }));
  }

  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // The files the service holds, replayed from the messages it received.
  std::map<std::string, std::string> service_files() const {
    std::map<std::string, std::string> files;
    for (const auto& m : service.received()) {
      if (!m.is_object()) continue;
      const std::string type = m.value("type", "");
      if (type == "workspace:file_create_sync" || type == "workspace:file_modify_sync")
        files[m["payload"]["path"]] = m["payload"]["content"];
      else if (type == "workspace:file_delete_sync")
        files.erase(m["payload"]["path"].get<std::string>());
    }
    return files;
  }

  // The files on disk under the workspace (regular files outside node_modules).
  std::map<std::string, std::string> disk_files() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(ws); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_directory() && it->path().filename() == "node_modules") {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      std::ifstream in(it->path(), std::ios::binary);
      files[it->path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return files;
  }

  // Returns just after a batch went out: changes made now fall inside the next interval.
  void after_a_batch(const std::string& folder = "ws") {
    const std::string probe = (dir.path() / folder / "probe.txt").string();
    const std::string content = "probe " + std::to_string(++probes_);
    dir.write(folder + "/probe.txt", content);
    ASSERT_TRUE(wait_until([&] {
      for (const auto& m : service.received())
        if (m.is_object() && m["payload"].is_object() && m["payload"].value("path", "") == probe &&
            m["payload"].value("content", "") == content)
          return true;
      return false;
    }));
  }

  std::string p(const std::string& rel) const { return ws + "/" + rel; }

  // Runs `fn` on the edge's loop and waits for it.
  void on_loop(std::function<void()> fn) {
    std::promise<void> ran;
    asio::post(edge_->executor(), [&] {
      fn();
      ran.set_value();
    });
    ASSERT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
  }

  TempDir dir;
  std::string ws;
  ServiceStandIn service;
  std::optional<RunningEdge> edge_;
  std::shared_ptr<RecordingObserver> observer;
  int probes_ = 0;
};

TEST_F(SyncOverTheEdge, InitialSyncThenCreatedModifiedAndDeletedFiles) {
  dir.write("ws/a.py", "a1");
  dir.write("ws/src/b.py", "b1");
  dir.write("ws/node_modules/x.js", "x");
  start_edge();
  request_workspace(ws);
  wait_for_initial_syncs();

  EXPECT_EQ(of_type("workspace:file_create_sync", p("a.py")).size(), 1u);
  EXPECT_EQ(of_type("workspace:file_create_sync", p("src/b.py")).size(), 1u);
  EXPECT_EQ(service_files(), disk_files());
  const Json file_done = of_type("workspace:file_done").front();
  EXPECT_EQ(file_done["payload"]["path"], ws);
  EXPECT_EQ(file_done["payload"]["edgeId"], "E1");
  EXPECT_EQ(file_done["payload"]["stats"].size(), 4u);

  dir.write("ws/a.py", "a2");
  dir.write("ws/src/c.py", "c1");
  fs::remove(p("src/b.py"));
  ASSERT_TRUE(wait_until([&] { return service_files() == disk_files(); }));
  EXPECT_EQ(of_type("workspace:file_modify_sync", p("a.py")).size(), 1u);
  EXPECT_EQ(of_type("workspace:file_create_sync", p("src/c.py")).size(), 1u);
  EXPECT_EQ(of_type("workspace:file_delete_sync", p("src/b.py")).size(), 1u);

  // What the front ends are told: each initial file, the completion, and a deletion before it
  // reached the service.
  auto calls = observer->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "synced create " + p("a.py")), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "completed " + ws + " 2"), 1);
  auto deleting = std::find(calls.begin(), calls.end(), "deleting " + p("src/b.py"));
  ASSERT_NE(deleting, calls.end());
  std::size_t delete_message_index = 0;
  auto received = service.received();
  for (std::size_t i = 0; i < received.size(); ++i)
    if (received[i].value("type", "") == "workspace:file_delete_sync") delete_message_index = i;
  EXPECT_LE(observer->seen_at[static_cast<std::size_t>(deleting - calls.begin())],
            delete_message_index);
}

TEST_F(SyncOverTheEdge, FilesOverTheSizeLimitAreKnownButNeverSent) {
  dir.write("ws/exact.txt", std::string(102400, 'e'));
  dir.write("ws/big.txt", std::string(102401, 'b'));
  start_edge();
  request_workspace(ws);
  wait_for_initial_syncs();
  EXPECT_EQ(of_type("workspace:file_create_sync", p("exact.txt")).size(), 1u);
  EXPECT_TRUE(of_type("", p("big.txt")).empty());

  dir.write("ws/big2.txt", std::string(200000, 'c'));
  fs::remove(p("big.txt"));
  after_a_batch();
  after_a_batch();
  EXPECT_TRUE(of_type("", p("big2.txt")).empty());
  EXPECT_EQ(of_type("workspace:file_delete_sync", p("big.txt")).size(), 1u);
}

TEST_F(SyncOverTheEdge, NewFilesInsideFilteredFoldersAreNeverSent) {
  dir.write("ws/node_modules/old.js", "x");
  dir.write("ws/src/main.py", "m");
  start_edge();
  request_workspace(ws);
  wait_for_initial_syncs();

  dir.write("ws/node_modules/new.js", "x");
  dir.write("ws/lib/node_modules/pkg/y.js", "y");  // a filtered folder that appears later
  dir.write("ws/src/new.py", "n");
  dir.write("ws/image.png", std::string("\x89PNG\r\n\x1a\n", 8));
  ASSERT_TRUE(wait_until([&] { return !of_type("", p("src/new.py")).empty(); }));
  after_a_batch();
  for (const auto& m : of_type("")) {
    if (m["type"] != "ctx:workspace_result") {
      EXPECT_EQ(m.dump().find("node_modules"), std::string::npos) << m.dump();
    }
  }
  // Nor is a file of a kind the scan filters (it would never have been sent by the scan).
  EXPECT_TRUE(of_type("", p("image.png")).empty());
}

// A file the scan would not send is never sent later, and a changed ignore file changes what is
// sent from then on: a known file it now ignores is withdrawn, one it lets in is sent.
TEST_F(SyncOverTheEdge, IgnoredFilesStayLocalAndChangedIgnoreRulesApplyAtOnce) {
  dir.write("ws/.gitignore", ".env\nsecrets/\ndist\n");
  dir.write("ws/.env", "KEY=1");
  dir.write("ws/secrets/key.txt", "k1");
  dir.write("ws/dist/app.js", "d1");
  dir.write("ws/main.py", "m1");
  dir.write("ws/private.py", "p1");
  start_edge();
  request_workspace(ws);
  wait_for_initial_syncs();
  using Files = std::map<std::string, std::string>;
  EXPECT_EQ(service_files(), (Files{{p(".gitignore"), ".env\nsecrets/\ndist\n"},
                                    {p("main.py"), "m1"},
                                    {p("private.py"), "p1"}}));

  dir.write("ws/.env", "KEY=2");
  dir.write("ws/secrets/key.txt", "k2");
  dir.write("ws/secrets/new.txt", "n1");
  dir.write("ws/dist/app.js", "d2");
  dir.write("ws/main.py", "m2");
  ASSERT_TRUE(wait_until([&] { return service_files()[p("main.py")] == "m2"; }));
  after_a_batch();
  for (const char* rel : {".env", "secrets/key.txt", "secrets/new.txt", "dist/app.js"})
    EXPECT_TRUE(of_type("", p(rel)).empty()) << rel;

  // private.py is ignored now, secrets/ and dist are not.
  dir.write("ws/.gitignore", ".env\nprivate.py\n");
  Files expected{{p(".gitignore"), ".env\nprivate.py\n"},
                 {p("main.py"), "m2"},
                 {p("secrets/key.txt"), "k2"},
                 {p("secrets/new.txt"), "n1"},
                 {p("dist/app.js"), "d2"},
                 {p("probe.txt"), "probe 1"}};
  ASSERT_TRUE(wait_until([&] { return service_files() == expected; }))
      << "service has " << Json(service_files()).dump();
  EXPECT_EQ(of_type("workspace:file_delete_sync", p("private.py")).size(), 1u);

  // Later changes follow the new rules, also in the folder the old ones kept unwatched.
  dir.write("ws/private.py", "p2");
  dir.write("ws/.env", "KEY=3");
  dir.write("ws/dist/app.js", "d3");
  dir.write("ws/secrets/key.txt", "k3");
  expected[p("dist/app.js")] = "d3";
  expected[p("secrets/key.txt")] = "k3";
  ASSERT_TRUE(wait_until([&] { return service_files() == expected; }))
      << "service has " << Json(service_files()).dump();
  after_a_batch();
  expected[p("probe.txt")] = "probe 2";
  EXPECT_EQ(service_files(), expected);
}

// A change made while the initial sync runs is never overwritten by the older content the
// initial sync read ahead of it. Batches of 20 are read ahead of a long pause and changes go out
// quickly, so an edit made just after a batch was read reaches the service well before the
// initial sync sends that batch. Each round edits (and deletes) files of every next batch as soon
// as the one before it arrived, then compares what the service holds with the disk.
TEST_F(SyncOverTheEdge, ChangesDuringTheInitialSyncAreNeverLost) {
  constexpr int kRounds = 3, kFiles = 160, kBatch = 20;
  sync_registry().tuning().initial_batch_size = kBatch;
  sync_registry().tuning().initial_batch_pause = 150ms;
  sync_registry().tuning().batch_interval = 20ms;
  auto name = [](int i) { return fmt::format("f{:03}.py", i); };
  std::vector<std::string> folders;
  for (int r = 0; r < kRounds; ++r) {
    folders.push_back(p("round" + std::to_string(r)));
    for (int i = 0; i < kFiles; ++i)
      dir.write("ws/round" + std::to_string(r) + "/" + name(i), "v0 " + std::to_string(i));
  }
  start_edge(folders);
  for (int r = 0; r < kRounds; ++r) {
    const std::string& w = folders[static_cast<std::size_t>(r)];
    request_workspace(w);
    for (int first = 0; first + kBatch < kFiles; first += kBatch) {
      const std::string last_sent = w + "/" + name(first + kBatch - 1);
      ASSERT_TRUE(service.wait_for_message(
          [&](const Json& m) {
            return m.value("type", "") == "workspace:file_create_sync" &&
                   m["payload"].value("path", "") == last_sent;
          },
          kWait));
      // The next batch was read just now; change it before the pause ends (all but its last
      // file, whose creation tells that the batch went out).
      const int next = first + kBatch;
      fs::remove(w + "/" + name(next));
      for (int i = next + 1; i < next + kBatch - 1; ++i)
        std::ofstream(w + "/" + name(i), std::ios::trunc) << "v1 " << i;
    }
    auto held = [&] {
      std::map<std::string, std::string> out;
      for (auto& [path, content] : service_files())
        if (path.rfind(w + "/", 0) == 0) out[path] = content;
      return out;
    };
    auto on_disk = [&] {
      std::map<std::string, std::string> out;
      for (auto& [path, content] : disk_files())
        if (path.rfind(w + "/", 0) == 0) out[path] = content;
      return out;
    };
    ASSERT_TRUE(wait_until([&] { return held() == on_disk(); }, 10s))
        << "round " << r << ": the service holds " << Json(held()).dump();
  }
}

// Home folders and /tmp are links on some systems: such a workspace is watched like any other.
TEST_F(SyncOverTheEdge, AWorkspaceReachedThroughALinkIsKeptCurrent) {
  dir.write("real/a.py", "a1");
  const std::string linked = (dir.path() / "linked").string();
  fs::create_directory_symlink(dir.path() / "real", linked);
  start_edge({linked});
  request_workspace(linked);
  wait_for_initial_syncs();
  EXPECT_EQ(of_type("workspace:file_create_sync", linked + "/a.py").size(), 1u);
  dir.write("real/a.py", "a2");
  dir.write("real/sub/b.py", "b1");
  ASSERT_TRUE(wait_until([&] {
    auto files = service_files();
    return files[linked + "/a.py"] == "a2" && files[linked + "/sub/b.py"] == "b1";
  })) << "service has "
      << Json(service_files()).dump();
}

TEST_F(SyncOverTheEdge, AWorkspaceOverTheFileLimitFailsTheFirstRead) {
  for (int i = 0; i <= 2000; ++i) dir.write("ws/f" + std::to_string(i) + ".py", "x");
  start_edge();
  Json read = Json::object();
  read["type"] = "file:chunk_request";
  read["payload"] = Json::object();
  read["payload"]["path"] = p("f0.py");
  read["payload"]["requestId"] = "R9";
  service.send(read);
  auto reply = service.wait_for_type("file:chunk_result", kWait);
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->dump().find("Cannot sync workspace " + ws +
                               ": contains 2001 files, which exceeds the limit of 2000."),
            std::string::npos)
      << reply->dump();
  EXPECT_TRUE(of_type("workspace:file_create_sync").empty());
  EXPECT_EQ(active_sync_managers()->size(), 0u);
}

TEST_F(SyncOverTheEdge, TwoRequestsTogetherStartOneManagerAndNestedWorkspacesTakeTheInnermost) {
  dir.write("ws/a.py", "a");
  dir.write("ws/sub/b.py", "b");
  start_edge({ws, p("sub")});
  request_workspace(p("sub/b.py"));
  request_workspace(p("sub"));
  wait_for_initial_syncs();
  after_a_batch("ws/sub");
  after_a_batch("ws/sub");
  EXPECT_EQ(of_type("workspace:file_done").size(), 1u);
  EXPECT_EQ(of_type("workspace:file_create_sync", p("sub/b.py")).size(), 1u);
  EXPECT_TRUE(of_type("", p("a.py")).empty());
  EXPECT_EQ(active_sync_managers()->keys(), std::vector<std::string>{p("sub")});
}

TEST_F(SyncOverTheEdge, AReconnectionSendsEverythingAgain) {
  dir.write("ws/a.py", "a");
  dir.write("ws/b.py", "b");
  start_edge();
  request_workspace(ws);
  wait_for_initial_syncs();
  service.drop();
  ASSERT_TRUE(service.wait_for_connection(2, kWait));
  // The sync stopped with the connection; the next request starts a new one.
  ASSERT_TRUE(wait_until([&] { return active_sync_managers()->size() == 0; }));
  request_workspace(ws);
  wait_for_initial_syncs(2);
  EXPECT_EQ(of_type("workspace:file_create_sync", p("a.py")).size(), 2u);
  EXPECT_EQ(of_type("workspace:file_create_sync", p("b.py")).size(), 2u);
}

TEST_F(SyncOverTheEdge, AnEditorsAtomicSaveIsOneModification) {
  dir.write("ws/a.py", "old");
  start_edge();
  request_workspace(ws);
  wait_for_initial_syncs();
  dir.write("ws/.a.py.tmp1234", "new content");
  fs::rename(p(".a.py.tmp1234"), p("a.py"));
  ASSERT_TRUE(
      wait_until([&] { return !of_type("workspace:file_modify_sync", p("a.py")).empty(); }));
  after_a_batch();
  auto a = of_type("", p("a.py"));
  ASSERT_EQ(a.size(), 2u);  // the initial create and the save
  EXPECT_EQ(a[1]["type"], "workspace:file_modify_sync");
  EXPECT_EQ(a[1]["payload"]["content"], "new content");
  EXPECT_TRUE(of_type("", p(".a.py.tmp1234")).empty());
}

TEST_F(SyncOverTheEdge, AfterLostEventsTheServiceHoldsExactlyTheFilesOnDisk) {
  dir.write("ws/keep.py", "k1");
  dir.write("ws/change.py", "c1");
  dir.write("ws/gone.py", "g");
  dir.write("ws/dir/inner.py", "i");
  start_edge();
  request_workspace(ws);
  wait_for_initial_syncs();
  // The kernel's queue overflows while the loop is busy here, so the events of the changes after
  // it are dropped.
  bool overflowed = false;
  on_loop([&] {
    overflowed = overflow_inotify_queue(ws);
    dir.write("ws/change.py", "c2");
    dir.write("ws/new/added.py", "n");
    fs::remove(p("gone.py"));
    fs::remove_all(p("dir"));
  });
  if (!overflowed) GTEST_SKIP() << "the inotify queue is too large to overflow here";
  ASSERT_TRUE(wait_until([&] { return service_files() == disk_files(); }))
      << "service has " << Json(service_files()).dump();
  // And the folder that appeared meanwhile is watched.
  dir.write("ws/new/later.py", "l");
  ASSERT_TRUE(wait_until([&] { return service_files() == disk_files(); }));
}

TEST_F(SyncOverTheEdge, ChangesBeforeTheWatchesArePlacedStillReachTheService) {
  dir.write("ws/a.py", "a1");
  dir.write("ws/b.py", "b1");
  // The files are listed and nothing watches the folder yet.
  sync_registry().tuning().open_watcher = [this](std::string root,
                                                 platform::FileWatcherOptions options) {
    if (!fs::exists(p("late.py"))) {
      dir.write("ws/late.py", "l");
      dir.write("ws/a.py", "a2");
      fs::remove(p("b.py"));
    }
    return platform::open_file_watcher(std::move(root), std::move(options));
  };
  start_edge();
  request_workspace(ws);
  wait_for_initial_syncs();
  ASSERT_TRUE(wait_until([&] { return service_files() == disk_files(); }))
      << "service has " << Json(service_files()).dump();
}

TEST_F(SyncOverTheEdge, AtTheWatchLimitRescansKeepTheServiceCurrent) {
  sync_registry().tuning().max_watches = 1;
  sync_registry().tuning().watcher_rescan_interval = 300ms;
  dir.write("ws/sub/deep/a.py", "a1");
  start_edge();
  request_workspace(ws);
  wait_for_initial_syncs();
  dir.write("ws/sub/deep/a.py", "a2");
  dir.write("ws/sub/b.py", "b");
  ASSERT_TRUE(wait_until([&] { return service_files() == disk_files(); }));
}

}  // namespace
}  // namespace corvane::testing
