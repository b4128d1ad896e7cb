#include "mcp/mcp_collector.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/error.hpp"
#include "integration/mcp/mcp_peers.hpp"
#include "mcp/client/mcp_client.hpp"
#include "mcp/mcp_log_handler.hpp"
#include "platform/process_tree.hpp"
#include "state/edge_config.hpp"
#include "support/log_capture.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

std::vector<Json>& mcp_events() {
  static std::vector<Json> events;
  return events;
}

class McpCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mcp_callback([](const Json& r) { mcp_events().push_back(r); });
    mcp_events().clear();
    char tmpl[] = "/tmp/corvane-mcp-collector-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The record is process-wide: start each test from an empty MCP state.
    config_.config->update_value(Json{{"installedMCPs", Json::object()},
                                      {"mcp_json", Json::object()},
                                      {"mcp_config_path", nullptr}});
    history_unsubscribe_ = config_.config->subscribe([this](const Json& change) {
      if (change.contains("installedMCPs")) history_.push_back(change["installedMCPs"]);
    });
    history_.clear();
  }

  void TearDown() override {
    history_unsubscribe_();
    collector_.reset();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) io_.run_one_for(20ms);
    EXPECT_TRUE(child_pids().empty()) << "server processes left running";
    std::filesystem::remove_all(dir_);
    reset_mcp_callback();
  }

  void make_collector(std::chrono::milliseconds timeout = 20s) {
    mcp::ClientOptions options;
    options.request_timeout = timeout;
    options.startup_timeout = 30s;  // a loaded machine may start node slowly
    options.shutdown_grace = 500ms;
    collector_ = MCPCollector::create(config_, options);
  }

  std::string write_file(const Json& content, const std::string& name = "mcp.json") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << content.dump(4);
    return path;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Json installed() const { return config_.config->safe_get("installedMCPs", Json::object()); }

  // server id -> status, of one "installedMCPs" value.
  static std::map<std::string, std::string> statuses(const Json& mcps) {
    std::map<std::string, std::string> out;
    for (auto it = mcps.begin(); it != mcps.end(); ++it) out[it.key()] = (*it)["status"];
    return out;
  }

  // Whether some recorded "installedMCPs" had exactly these statuses.
  bool saw(const std::map<std::string, std::string>& expected) const {
    for (const auto& h : history_)
      if (statuses(h) == expected) return true;
    return false;
  }

  bool settled_with(const std::map<std::string, std::string>& expected,
                    std::chrono::milliseconds limit = 20s) {
    return run_until(
        io_, [&] { return statuses(installed()) == expected; }, limit);
  }

  std::vector<Json> events_of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& e : mcp_events())
      if (e.value("type", "") == type) out.push_back(e);
    return out;
  }

  asio::io_context io_;
  LoopScope scope_{io_.get_executor()};
  std::string dir_;
  EdgeConfig config_;
  std::shared_ptr<MCPCollector> collector_;
  std::vector<Json> history_;
  Unsubscribe history_unsubscribe_;
};

TEST_F(McpCollectorTest, LoadsTwoRealServersAndGroupsTheirToolsBackToTheirIds) {
  make_collector();
  std::filesystem::create_directories(dir_ + "/files");
  Json file = {{"mcpServers",
                {{"fs_server", node_entry(reference_server("server-filesystem"), {dir_ + "/files"},
                                          {{"TOKEN", "t0p"}})},
                 {"memory", node_entry(reference_server("server-memory"), {},
                                       {{"MEMORY_FILE_PATH", dir_ + "/m.jsonl"}})}}},
               {"keep", "me"}};
  std::string path = write_file(file);
  Json loaded = run_on(io_, collector_->load_from_file(path));
  EXPECT_EQ(loaded, (Json{{"fs-server", true}, {"memory", true}}));
  EXPECT_EQ(collector_->config_file_path(), path);
  EXPECT_EQ(config_.config->safe_get("mcp_json"), file);

  Json mcps = installed();
  EXPECT_EQ(statuses(mcps),
            (std::map<std::string, std::string>{{"fs_server", "READY"}, {"memory", "READY"}}));
  EXPECT_TRUE(saw({{"fs_server", "INSTALLING"}, {"memory", "INSTALLING"}}));
  const Json& fs = mcps["fs_server"];
  EXPECT_EQ(fs["registryId"], "fs_server");
  EXPECT_EQ(fs["env"], Json::object());
  bool has_read = false;
  for (const auto& t : fs["tools"]) {
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t["name"].get<std::string>().rfind("fs-server_", 0), 0u) << t["name"];
    has_read = has_read || t["name"] == "fs-server_read_text_file";
  }
  EXPECT_TRUE(has_read);
  EXPECT_FALSE(mcps.contains("global"));
  EXPECT_EQ(read(path), file.dump(4)) << "loading does not write the file back";

  // A tool call: its record and its event.
  Json args = {{"entities", {{{"name", "edge"}, {"entityType", "t"}, {"observations", {"o"}}}}}};
  Json created = run_on(io_, collector_->call_tool("memory_create_entities", args));
  ASSERT_TRUE(created.contains("result_json")) << created;
  EXPECT_TRUE(created["result"].is_null());
  Json graph = run_on(io_, collector_->call_tool("memory_read_graph", Json::object()));
  ASSERT_TRUE(graph["result_json"].is_array());
  EXPECT_EQ(graph["result_json"][0]["type"], "text");
  EXPECT_NE(graph["result_json"][0]["text"].get<std::string>().find("edge"), std::string::npos);
  auto calls = events_of("tool_call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (Json{{"type", "tool_call"},
                            {"call_tool", "create_entities"},
                            {"server_id", "memory"},
                            {"arguments", args},
                            {"result_json", created["result_json"]},
                            {"success", true}}));
  EXPECT_EQ(collector_->connected_server_ids(), (std::vector<std::string>{"fs-server", "memory"}));
}

TEST_F(McpCollectorTest, PathChangeLoadsReloadsAndWritesBackWithABackup) {
  make_collector();
  Json file = {{"mcpServers", {{"m", misbehaving_entry()}}}, {"other", {{"x", 1}}}};
  std::string path = write_file(file);
  std::string original = read(path);
  config_.config->update_value(Json{{"mcp_config_path", path}});
  ASSERT_TRUE(settled_with({{"m", "READY"}}));
  ASSERT_TRUE(run_until(io_, [&] { return std::filesystem::exists(path + ".bak"); }));
  EXPECT_EQ(read(path + ".bak"), original);
  EXPECT_EQ(read(path), dump_pretty(file, 2));
  EXPECT_EQ(installed()["m"]["tools"].size(), 16u);
  EXPECT_TRUE(saw({{"m", "INSTALLING"}}));

  // The same path again (every reconnection sets it) announces nothing.
  history_.clear();
  config_.config->update_value(Json{{"mcp_config_path", path}});
  run_until(
      io_, [] { return false; }, 200ms);
  EXPECT_TRUE(history_.empty());

  // A new server list: the known server goes STARTING, the new one INSTALLING, then both READY.
  Json next = file;
  next["mcpServers"]["n_2"] = misbehaving_entry();
  config_.set_mcp_json(next);
  ASSERT_TRUE(settled_with({{"m", "READY"}, {"n_2", "READY"}}));
  EXPECT_TRUE(saw({{"m", "STARTING"}, {"n_2", "INSTALLING"}}));
  EXPECT_EQ(installed()["n_2"]["tools"][0]["name"], "n-2_echo");
  ASSERT_TRUE(run_until(io_, [&] { return read(path) == dump_pretty(next, 2); }));
  EXPECT_EQ(read(path + ".bak"), dump_pretty(file, 2));
}

TEST_F(McpCollectorTest, ServerThatCannotStartIsCrashedWithItsEnvAmongReadyOnes) {
  make_collector();
  Json file = {
      {"mcpServers",
       {{"good", misbehaving_entry()},
        {"bad",
         {{"command", "no-such-mcp-command"}, {"args", Json::array()}, {"env", {{"K", "v"}}}}}}}};
  run_on(io_, collector_->load_from_file(write_file(file)));
  Json mcps = installed();
  EXPECT_EQ(statuses(mcps),
            (std::map<std::string, std::string>{{"good", "READY"}, {"bad", "CRASHED"}}));
  std::string error = mcps["bad"]["error"];
  mcps["bad"].erase("error");
  EXPECT_EQ(mcps["bad"], (Json{{"registryId", "bad"},
                               {"status", "CRASHED"},
                               {"tools", Json::array()},
                               {"env", {{"K", "v"}}}}));
  EXPECT_NE(error.find("'no-such-mcp-command' not found in PATH"), std::string::npos) << error;
}

struct CrashCase {
  const char* name;
  Json entry;
  const char* cause;  // part of the CRASHED entry's "error"
};

class McpCrashCauseTest : public McpCollectorTest,
                          public ::testing::WithParamInterface<CrashCase> {};

// A user sees why a server is not available, not a bare CRASHED: its last error output, the
// address it could not reach, or what is wrong with its entry.
TEST_P(McpCrashCauseTest, TheCrashedEntryAndTheLogSayWhy) {
  make_collector();
  LogCapture log("corvane-mcp");
  Json file = {{"mcpServers", {{"good", misbehaving_entry()}, {"bad_one", GetParam().entry}}}};
  run_on(io_, collector_->load_from_file(write_file(file)));
  Json mcps = installed();
  EXPECT_EQ(statuses(mcps),
            (std::map<std::string, std::string>{{"good", "READY"}, {"bad_one", "CRASHED"}}));
  std::string error = mcps["bad_one"].value("error", "");
  EXPECT_NE(error.find(GetParam().cause), std::string::npos) << error;
  auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(GetParam().cause) != std::string::npos;
  })) << "the log says why as well";
  EXPECT_FALSE(mcps["good"].contains("error"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, McpCrashCauseTest,
    ::testing::Values(
        CrashCase{
            "LastErrorOutput",
            {{"command", "sh"},
             {"args", {"-c", "echo starting >&2; echo 'sh: 1: npx: not found' >&2; exit 127"}}},
            "exited with status 127\nLast error output of the server:\nstarting\nsh: 1: npx: not "
            "found"},
        CrashCase{"UnreachableHost",
                  {{"url", "http://127.0.0.1:1/mcp"}},
                  "Cannot reach MCP server 'bad-one' at http://127.0.0.1:1/mcp: cannot connect"},
        CrashCase{"CommandAndUrl",
                  {{"command", "npx"}, {"url", "https://h.example/mcp"}},
                  "has both \"command\" and \"url\""},
        CrashCase{
            "NotHttp", {{"url", "file:///etc/passwd"}}, "is not an http:// or https:// address"}),
    [](const auto& info) { return info.param.name; });

TEST_F(McpCollectorTest, AnnouncedToolChangesReachInstalledMCPsOnceSettled) {
  make_collector();
  Json file = {{"mcpServers", {{"v2", node_entry(node_dir() + "/v2_echo_server.mjs", {"stdio"})}}}};
  run_on(io_, collector_->load_from_file(write_file(file)));
  auto tool_names = [&] {
    std::vector<std::string> out;
    Json mcps = installed();
    for (const auto& t : mcps["v2"]["tools"]) out.push_back(t["name"]);
    return out;
  };
  ASSERT_EQ(tool_names(), (std::vector<std::string>{"echo", "pid", "confirm", "add-tool"}));
  auto updates = history_.size();
  // Two tools at once, announced one by one: one new listing, one update of the field.
  run_on(io_, collector_->call_tool("add-tool", {{"name", "first,second"}}));
  ASSERT_TRUE(run_until(
      io_, [&] { return tool_names().size() == 6; }, 10s));
  EXPECT_EQ(tool_names(),
            (std::vector<std::string>{"echo", "pid", "confirm", "add-tool", "first", "second"}));
  EXPECT_EQ(installed()["v2"]["status"], "READY");
  run_until(
      io_, [] { return false; }, 600ms);
  EXPECT_EQ(history_.size(), updates + 1);
}

TEST_F(McpCollectorTest, OnlyServerThatFailsIsCrashedNotReady) {
  make_collector();
  config_.set_mcp_json({{"mcpServers", {{"solo", misbehaving_entry({"--exit-on-init"})}}}});
  ASSERT_TRUE(settled_with({{"solo", "CRASHED"}}));
  std::string error = installed()["solo"].value("error", "");
  EXPECT_NE(error.find("exited with status 7"), std::string::npos) << error;
  EXPECT_NE(error.find("cannot initialize: missing API token"), std::string::npos) << error;
  EXPECT_NE(collector_->unified_client(), nullptr) << "the client stays for the next use";
}

TEST_F(McpCollectorTest, CrashedCallIsReportedAndTheServerRestartsOnNextUse) {
  make_collector();
  run_on(io_,
         collector_->load_from_file(write_file({{"mcpServers", {{"m", misbehaving_entry()}}}})));
  Json crashed = run_on(io_, collector_->call_tool("crash", Json::object()));
  EXPECT_EQ(crashed["success"], false);
  EXPECT_NE(crashed["error"].get<std::string>().find("fatal: simulated crash"), std::string::npos)
      << crashed;
  auto calls = events_of("tool_call");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["server_id"], "unknown");
  EXPECT_EQ(calls[0]["call_tool"], "crash");
  EXPECT_EQ(calls[0]["success"], false);
  EXPECT_EQ(calls[0]["error"], crashed["error"]);
  EXPECT_FALSE(calls[0].contains("result_json"));

  Json echoed = run_on(io_, collector_->call_tool("echo", {{"text", "again"}}));
  EXPECT_EQ(echoed["result_json"], (Json::array({{{"type", "text"}, {"text", "again"}}})));
}

TEST_F(McpCollectorTest, HungCallTimesOutAndErrorResultsFail) {
  make_collector(500ms);
  run_on(io_,
         collector_->load_from_file(write_file({{"mcpServers", {{"m", misbehaving_entry()}}}})));
  Json hung = run_on(io_, collector_->call_tool("hang", Json::object()));
  EXPECT_EQ(hung["success"], false);
  EXPECT_NE(hung["error"].get<std::string>().find("did not answer"), std::string::npos) << hung;
  Json failed = run_on(io_, collector_->call_tool("fail", Json::object()));
  EXPECT_EQ(failed, (Json{{"error", "it went wrong"}, {"success", false}}));
}

TEST_F(McpCollectorTest, ServerLogsAndStrayOutputReachTheCallback) {
  make_collector();
  run_on(io_,
         collector_->load_from_file(write_file({{"mcpServers", {{"m", misbehaving_entry()}}}})));
  run_on(io_, collector_->call_tool("log", {{"level", "warning"},
                                            {"logger", "db"},
                                            {"data", {{"msg", "slow"}, {"extra", {{"ms", 9}}}}}}));
  auto logs = events_of("log");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], (Json{{"type", "log"},
                           {"level", "warning"},
                           {"logger", "db"},
                           {"message", "slow"},
                           {"extra", {{"ms", 9}}}}));

  run_on(io_, collector_->call_tool("noise", Json::object()));
  auto stray = events_of("stdout_error");
  ASSERT_EQ(stray.size(), 2u);
  EXPECT_EQ(stray[0]["level"], "warning");
  EXPECT_EQ(stray[0]["logger"], "stdout");
  EXPECT_EQ(stray[0]["raw_exception"], "ParseError");
  EXPECT_NE(stray[0]["message"].get<std::string>().find("debug: not a protocol line"),
            std::string::npos);
}

TEST_F(McpCollectorTest, EmptyServerListClearsTheClientKeepsStatusesAndStillWritesBack) {
  make_collector();
  std::string path = write_file({{"mcpServers", {{"m", misbehaving_entry()}}}});
  run_on(io_, collector_->load_from_file(path));
  ASSERT_NE(collector_->unified_client(), nullptr);
  Json before = installed();
  config_.set_mcp_json({{"mcpServers", Json::object()}});
  ASSERT_TRUE(run_until(io_, [&] { return collector_->unified_client() == nullptr; }));
  ASSERT_TRUE(run_until(io_, [&] { return read(path) == "{\n  \"mcpServers\": {}\n}"; }));
  EXPECT_EQ(installed(), before);
}

TEST_F(McpCollectorTest, MissingFilesAndNoClientAreReported) {
  make_collector();
  EXPECT_EQ(run_on(io_, collector_->load_from_file(dir_ + "/nothing.json")), Json::object());
  EXPECT_EQ(collector_->config_file_path(), std::nullopt);
  try {
    run_on(io_, collector_->call_tool("echo", Json::object()));
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No MCP client available - call load_from_file first");
  }
  // An unreadable file keeps the previous state.
  std::string bad = dir_ + "/bad.json";
  std::ofstream(bad) << "{ not json";
  config_.config->update_value(Json{{"mcp_config_path", bad}});
  run_until(
      io_, [] { return false; }, 200ms);
  EXPECT_EQ(collector_->config_file_path(), std::nullopt);
  EXPECT_EQ(config_.config->safe_get("mcp_json"), Json::object());
  EXPECT_EQ(run_on(io_, collector_->load_from_file(bad)), Json::object());
  EXPECT_EQ(collector_->config_file_path(), bad);
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

TEST_F(McpCollectorTest, ConnectionStepCreatesTheFileAndTheCollectorLoadsIt) {
  if (std::filesystem::exists("/etc/corvane/mcp.json"))
    GTEST_SKIP() << "this machine has a system-wide file";
  make_collector();
  auto old_cwd = std::filesystem::current_path();
  std::filesystem::create_directories(dir_ + "/work");
  std::filesystem::current_path(dir_ + "/work");
  std::string old_xdg = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str(), 1);
  ::unsetenv("CORVANE_MCP_CONFIG");
  ::unsetenv("MCP_CONFIG_PATH");

  load_mcp_if_exists(config_);
  std::string path = dir_ + "/cfg/corvane/mcp.json";
  EXPECT_EQ(config_.config->safe_get("mcp_config_path"), path);
  ASSERT_TRUE(run_until(io_, [&] { return collector_->config_file_path() == path; }));
  EXPECT_EQ(config_.config->safe_get("mcp_json"), (Json{{"mcpServers", Json::object()}}));
  // The announced content reloads (no servers: no client) and is written back unchanged.
  ASSERT_TRUE(run_until(io_, [&] { return std::filesystem::exists(path + ".bak"); }));
  EXPECT_EQ(read(path), "{\n  \"mcpServers\": {}\n}");
  EXPECT_EQ(collector_->unified_client(), nullptr);

  std::filesystem::current_path(old_cwd);
  if (old_xdg.empty())
    ::unsetenv("XDG_CONFIG_HOME");
  else
    ::setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

struct ShapeCase {
  const char* name;
  const char* content;
  const char* loaded;  // what load_from_file answers
  bool client;         // whether a client is built
};

class McpCollectorShapeTest : public McpCollectorTest,
                              public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(McpCollectorShapeTest, LoadsEachShapeButStartsServersOnlyForTheStandardOne) {
  make_collector();
  Json content = Json::parse(GetParam().content);
  // Standard-shape servers are real; the others are never started.
  if (content.contains("mcpServers"))
    for (auto& [id, entry] : content["mcpServers"].items()) entry = misbehaving_entry();
  Json loaded = run_on(io_, collector_->load_from_file(write_file(content)));
  EXPECT_EQ(loaded, Json::parse(GetParam().loaded));
  EXPECT_EQ(collector_->unified_client() != nullptr, GetParam().client);
  EXPECT_EQ(config_.config->safe_get("mcp_json"), content);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, McpCollectorShapeTest,
    ::testing::Values(ShapeCase{"Standard", R"({"mcpServers": {"my_server": {}}})",
                                R"({"my-server": true})", true},
                      ShapeCase{"Nested", R"({"mcp": {"servers": {"n_1": {"command": "x"}}}})",
                                R"({"n-1": true})", false},
                      ShapeCase{"Flat", R"({"servers": {"f": {"command": "x"}}})", R"({"f": true})",
                                false},
                      ShapeCase{"None", R"({"other": true})", R"({})", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(McpCollectorTest, AReloadEndsWhatTheOldServersStarted) {
  ASSERT_TRUE(platform::become_subreaper());
  make_collector();
  auto helpers_entry = [&](const std::string& file) {
    return misbehaving_entry({"--helpers=" + dir_ + "/" + file});
  };
  config_.set_mcp_json({{"mcpServers", {{"m", helpers_entry("first")}}}});
  ASSERT_TRUE(settled_with({{"m", "READY"}}));
  std::vector<int> first;
  ASSERT_TRUE(run_until(io_, [&] {
    first = pids_in(dir_ + "/first");
    return first.size() == 3;
  }));

  config_.set_mcp_json({{"mcpServers", {{"m", helpers_entry("second")}}}});
  ASSERT_TRUE(run_until(io_, [&] { return std::filesystem::exists(dir_ + "/second"); }));
  ASSERT_TRUE(settled_with({{"m", "READY"}}));
  EXPECT_TRUE(run_until(
      io_, [&] { return std::none_of(first.begin(), first.end(), process_running); }, 10s))
      << "a helper of the replaced server still runs";
}

// A broken server among good ones: reported crashed soon, and then not running, whatever broke.
class McpCollectorBrokenServer : public McpCollectorTest,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(McpCollectorBrokenServer, IsReportedCrashedAndStopped) {
  make_collector(2s);
  std::string pid_file = dir_ + "/pid";
  config_.set_mcp_json({{"mcpServers",
                         {{"good", misbehaving_entry()},
                          {"broken", misbehaving_entry({GetParam(), "--pid-file=" + pid_file})}}}});
  ASSERT_TRUE(settled_with({{"good", "READY"}, {"broken", "CRASHED"}}, 15s));
  int pid = std::stoi(read(pid_file));
  EXPECT_TRUE(run_until(
      io_, [&] { return !process_running(pid); }, 10s))
      << "reported crashed, still running";
}

INSTANTIATE_TEST_SUITE_P(Mcp, McpCollectorBrokenServer,
                         ::testing::Values("--long-line", "--hang-list"), [](const auto& info) {
                           return std::string(info.param).substr(2) == "long-line" ? "LongLine"
                                                                                   : "HangingList";
                         });

}  // namespace
}  // namespace corvane::testing
