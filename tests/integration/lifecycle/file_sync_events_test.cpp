// What two front ends see of a workspace sync that the service starts through a running edge: a
// "file_sync" per project file and one "file_sync_complete" for the initial sync, then a
// "file_sync" per deletion, while files created or changed later reach the service without an
// event. Both front ends get the same records in the same order.

#include <filesystem>
#include <set>

#include "integration/lifecycle/lifecycle_fixture.hpp"
#include "support/temp_dir.hpp"
#include "wire/jsonrpc.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Every event one front end receives, read in order and kept.
class EventLog {
 public:
  explicit EventLog(FrontendClient& client) : client_(client) {}

  // Reads until an event that `match` accepts (returned), keeping all; null after the bound.
  Json until(const std::function<bool(const Json&)>& match) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto event = client_.next_event(left);
      if (!event) break;
      seen_.push_back(*event);
      if (match(*event)) return *event;
    }
    return nullptr;
  }

  // Forgets what was read so far.
  void restart() { seen_.clear(); }
  const std::vector<Json>& seen() const { return seen_; }

  // The "file_sync" and "file_sync_complete" events read since index `from`.
  std::vector<Json> file_events(std::size_t from = 0) const {
    std::vector<Json> out;
    for (std::size_t i = from; i < seen_.size(); ++i) {
      const auto type = seen_[i].value("type", "");
      if (type == "file_sync" || type == "file_sync_complete") out.push_back(seen_[i]);
    }
    return out;
  }

 private:
  FrontendClient& client_;
  std::vector<Json> seen_;
};

auto of_type(const std::string& type) {
  return [type](const Json& e) { return e.value("type", "") == type; };
}

auto file_sync_of(const std::string& action, const std::string& path) {
  return [action, path](const Json& e) {
    return e.value("type", "") == "file_sync" && e["payload"].value("action", "") == action &&
           e["payload"].value("path", "") == path;
  };
}

class FileSyncEventsTest : public LifecycleTest {
 protected:
  // The stand-in's first message of `type` about `path`, waiting for it.
  std::optional<Json> service_message(const std::string& type, const std::string& path) {
    return service_.wait_for_message(
        [&](const Json& m) {
          return m.is_object() && m.value("type", "") == type && m["payload"].is_object() &&
                 m["payload"].value("path", "") == path;
        },
        kWait);
  }

  std::size_t service_messages_about(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& m : service_.received())
      if (m.is_object() && m["payload"].is_object() && m["payload"].value("path", "") == path) ++n;
    return n;
  }

  TempDir dir_;
};

TEST_F(FileSyncEventsTest, TwoFrontEndsSeeTheInitialSyncAndEachDeletionInOneOrder) {
  const std::string ws = dir_.mkdir("ws").string();
  auto at = [&](const std::string& rel) { return ws + "/" + rel; };
  // Project files, of which one is empty and one is over the size limit (never sent, still
  // told), and filtered files: a skipped folder, an ignore file's entry, a foreign extension.
  const std::map<std::string, std::string> project = {
      {".gitignore", "scratch.py\n"},
      {"a.py", "print('a')\n"},
      {"empty.py", ""},
      {"src/b.py", "b = 1\n"},
      {"src/café.py", "# é\n"},
      {"docs/notes.md", "# Notes\n"},
      {"big.txt", std::string(102'401, 'x')},
  };
  for (const auto& [rel, content] : project) dir_.write("ws/" + rel, content);
  dir_.write("ws/node_modules/pkg/index.js", "module.exports = 1;\n");
  dir_.write("ws/scratch.py", "scratch\n");
  dir_.write("ws/logo.png", "\x89PNG");

  start_connected_edge();
  auto second = FrontendClient::connect(server_->port());
  ASSERT_TRUE(server_->wait_connection_count(2));
  EventLog first_log(*front_);
  EventLog second_log(*second);
  EventLog* logs[] = {&first_log, &second_log};

  // The service makes the folder a workspace. From the mirror of that message on, both front
  // ends must see the same records in the same order.
  Json update = {{"type", "edge:config_update"},
                 {"payload", {{"edgeId", "E1"}, {"workspacepaths", {ws}}}}};
  service_.send(update);
  for (auto* log : logs) {
    ASSERT_FALSE(log->until([&](const Json& e) {
                      return e.value("type", "") == "ws_message" && e["payload"] == update;
                    })
                     .is_null());
    log->restart();
    ASSERT_FALSE(log->until([&](const Json& e) {
                      return e.value("type", "") == "edge:config_update" &&
                             e["payload"].value("workspacepaths", Json()) == Json{ws};
                    })
                     .is_null());
  }

  // The agent asks for the workspace's files, which starts its sync.
  const auto before = rpc::epoch_millis();
  service_.send(Json{{"type", "ctx:workspace_request"},
                     {"payload", {{"path", ws}, {"requestId", "R1"}, {"userId", "U1"}}}});
  ASSERT_TRUE(service_.wait_for_type("workspace:file_done", kWait));
  for (auto* log : logs) ASSERT_FALSE(log->until(of_type("file_sync_complete")).is_null());
  const auto after = rpc::epoch_millis();

  std::vector<Json> initial = first_log.file_events();
  ASSERT_EQ(initial.size(), project.size() + 1) << Json(initial).dump();
  std::set<std::string> told;
  for (std::size_t i = 0; i + 1 < initial.size(); ++i) {
    const Json& event = initial[i];
    ASSERT_EQ(event["type"], "file_sync") << event.dump();
    const std::string path = event["payload"].value("path", "");
    ASSERT_EQ(path.rfind(ws + "/", 0), 0u) << path;
    const std::string rel = path.substr(ws.size() + 1);
    ASSERT_EQ(project.count(rel), 1u) << "not a project file: " << path;
    EXPECT_TRUE(told.insert(rel).second) << "told twice: " << path;
    // The size is there for every file, 0 and oversized ones included.
    EXPECT_EQ(event["payload"], (Json{{"action", "create"},
                                      {"path", path},
                                      {"workspace", ws},
                                      {"size", project.at(rel).size()}}));
    ASSERT_TRUE(event["timestamp"].is_number_integer()) << event.dump();
    EXPECT_GE(event["timestamp"].get<std::int64_t>(), before);
    EXPECT_LE(event["timestamp"].get<std::int64_t>(), after);
  }
  EXPECT_EQ(initial.back(),
            (Json{{"type", "file_sync_complete"},
                  {"payload", {{"workspace", ws}, {"file_count", project.size()}}}}))
      << "one completion, after every file, counting the oversized file too";
  // The service got each file but the oversized one, and nothing that was filtered.
  for (const auto& [rel, content] : project)
    EXPECT_EQ(service_messages_about(at(rel)), rel == "big.txt" ? 0u : 1u) << rel;
  for (const auto& rel : {"node_modules/pkg/index.js", "scratch.py", "logo.png"})
    EXPECT_EQ(service_messages_about(at(rel)), 0u) << rel;

  // Later changes on disk. Files created or changed after the initial sync reach the service
  // without an event; each deletion is told, an ignored file's too, without a size. Events of
  // one thread keep their order, so anything told about the earlier changes would come before
  // the deletions' events.
  const std::size_t later_from = first_log.seen().size();
  dir_.write("ws/a.py", "print('a2')\n");
  ASSERT_TRUE(service_message("workspace:file_modify_sync", at("a.py")));
  dir_.write("ws/src/new.py", "new = 1\n");
  ASSERT_TRUE(service_message("workspace:file_create_sync", at("src/new.py")));
  fs::remove(at("scratch.py"));
  for (auto* log : logs)
    ASSERT_FALSE(log->until(file_sync_of("delete", at("scratch.py"))).is_null());
  fs::remove(at("src/b.py"));
  ASSERT_TRUE(service_message("workspace:file_delete_sync", at("src/b.py")));
  for (auto* log : logs) ASSERT_FALSE(log->until(file_sync_of("delete", at("src/b.py"))).is_null());

  std::vector<Json> later;
  for (const auto& event : first_log.file_events(later_from)) {
    EXPECT_TRUE(event["timestamp"].is_number_integer()) << event.dump();
    later.push_back(event["payload"]);
  }
  EXPECT_EQ(Json(later),
            (Json{{{"action", "delete"}, {"path", at("scratch.py")}, {"workspace", ws}},
                  {{"action", "delete"}, {"path", at("src/b.py")}, {"workspace", ws}}}));
  EXPECT_EQ(service_messages_about(at("scratch.py")), 0u) << "the service never had it";

  // The same records, in the same order, for both front ends.
  EXPECT_EQ(first_log.seen(), second_log.seen());
}

}  // namespace
}  // namespace corvane::testing
