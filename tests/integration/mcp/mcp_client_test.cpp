#include "mcp/client/mcp_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/error.hpp"
#include "core/text.hpp"
#include "integration/mcp/mcp_client_fixture.hpp"
#include "integration/mcp/mcp_peers.hpp"
#include "mcp/client/server_connection.hpp"
#include "platform/process_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using mcp::McpClient;
using mcp::ServerMessage;

class McpClientTest : public McpClientFixture {
 protected:
  int pid_of(McpClient& client, const std::string& tool = "pid") {
    return std::stoi(first_text(run_on(io_, client.call_tool(tool, Json::object()))));
  }
};

TEST_F(McpClientTest, ReferenceServerListsAndCallsOnAWarmProcess) {
  auto client = make({{"everything", node_entry(reference_server("server-everything"))}});
  auto tools = run_on(io_, client->list_tools());
  auto n = names(tools);
  for (const char* expected :
       {"echo", "toggle-simulated-logging", "trigger-long-running-operation"})
    EXPECT_NE(std::find(n.begin(), n.end(), expected), n.end()) << expected;
  EXPECT_TRUE(tools.front().contains("inputSchema"));

  auto result = run_on(io_, client->call_tool("echo", {{"message", "hi"}}));
  EXPECT_EQ(first_text(result), "Echo: hi");
  EXPECT_EQ(client->running_server_ids(), std::vector<std::string>{"everything"});
  expect_concurrent_echoes(*client);
}

TEST_F(McpClientTest, TwoReferenceServersArePrefixedAndRoutedBack) {
  auto dir = std::filesystem::temp_directory_path() / ("corvane-mcp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "files");
  std::string memory_file = (dir / "memory.jsonl").string();
  auto client = make(
      {{"files", node_entry(reference_server("server-filesystem"), {(dir / "files").string()})},
       {"memory",
        node_entry(reference_server("server-memory"), {}, {{"MEMORY_FILE_PATH", memory_file}})}});
  auto n = names(run_on(io_, client->list_tools()));
  EXPECT_NE(std::find(n.begin(), n.end(), "files_read_text_file"), n.end());
  EXPECT_NE(std::find(n.begin(), n.end(), "memory_create_entities"), n.end());
  for (const auto& name : n)
    EXPECT_TRUE(name.rfind("files_", 0) == 0 || name.rfind("memory_", 0) == 0) << name;

  auto allowed = run_on(io_, client->call_tool("files_list_allowed_directories", Json::object()));
  EXPECT_NE(first_text(allowed).find((dir / "files").string()), std::string::npos);
  run_on(io_,
         client->call_tool(
             "memory_create_entities",
             {{"entities", {{{"name", "edge"}, {"entityType", "t"}, {"observations", {"o"}}}}}}));
  auto graph = run_on(io_, client->call_tool("memory_read_graph", Json::object()));
  EXPECT_NE(graph.dump().find("edge"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(memory_file));
  client.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(McpClientTest, ServerLogsReachTheLogHandlerAndClosingEscalates) {
  auto client =
      make({{"everything", node_entry(reference_server("server-everything"))}}, 20s, 300ms);
  run_on(io_, client->call_tool("toggle-simulated-logging", Json::object()));
  ASSERT_TRUE(run_until(io_, [&] { return !logs_.empty(); }));
  const Json& params = logs_.front()["params"];
  EXPECT_EQ(logs_.front()["server"], "everything");
  std::string level = params.at("level").get<std::string>();
  std::string data = params.at("data").get<std::string>();
  // The server's texts name their level: "Warning-level message", "Alert level-message".
  EXPECT_EQ(to_lower(data.substr(0, level.size())), level);

  // With its logging timer running the server ignores the end of its input, so closing has to
  // go on to signals.
  std::vector<int> before = child_pids();
  ASSERT_FALSE(before.empty());
  client->close();
  EXPECT_TRUE(run_until(
      io_, [&] { return std::none_of(before.begin(), before.end(), process_running); }, 5s));
}

TEST_F(McpClientTest, SigtermIgnoredEndsInSigkill) {
  auto client = make({{"m", misbehaving_entry({"--ignore-sigterm"})}}, 20s, 200ms);
  int pid = pid_of(*client);
  auto start = std::chrono::steady_clock::now();
  client.reset();
  ASSERT_TRUE(run_until(
      io_, [&] { return !process_exists(pid); }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms)
      << "input closed, SIGTERM, then SIGKILL";
}

TEST_F(McpClientTest, NonProtocolOutputGoesToTheMessageHandlerAndTheSessionGoesOn) {
  auto client = make({{"m", misbehaving_entry({"--garbage-first"})}});
  auto result = run_on(io_, client->call_tool("noise", Json::object()));
  EXPECT_EQ(first_text(result), "after noise");
  std::vector<std::string> kinds;
  for (const auto& m : messages_)
    if (m.kind == ServerMessage::Kind::error) {
      kinds.push_back(m.error_kind);
      EXPECT_EQ(m.server_id, "m");
    }
  EXPECT_EQ(kinds, (std::vector<std::string>{"ParseError", "ParseError", "InvalidMessage"}));
  EXPECT_NE(messages_.front().error_text.find("this is not json"), std::string::npos);
}

struct DeepLineCase {
  std::size_t depth;  // of the whole line
  bool logged;        // else reported as a line that is not JSON
};

class DeepServerLine : public McpClientTest, public ::testing::WithParamInterface<DeepLineCase> {};

TEST_P(DeepServerLine, PastTheBoundALineIsNotJsonAndTheSessionGoesOn) {
  const auto& c = GetParam();
  auto client = make({{"m", misbehaving_entry({"--deep-first=" + std::to_string(c.depth)})}});
  auto result = run_on(io_, client->call_tool("echo", Json{{"text", "still here"}}));
  EXPECT_EQ(first_text(result), "still here");
  std::vector<std::string> errors;
  for (const auto& m : messages_)
    if (m.kind == ServerMessage::Kind::error) errors.push_back(m.error_kind);
  if (c.logged) {
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_EQ(logs_[0]["params"]["logger"], "deep");
    EXPECT_TRUE(errors.empty());
  } else {
    EXPECT_TRUE(logs_.empty());
    EXPECT_EQ(errors, (std::vector<std::string>{"ParseError"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, DeepServerLine,
                         ::testing::Values(DeepLineCase{MAX_JSON_DEPTH, true},
                                           DeepLineCase{MAX_JSON_DEPTH + 1, false},
                                           DeepLineCase{200'000, false}));

TEST_F(McpClientTest, CrashFailsTheCallAtOnceAndTheNextUseRestarts) {
  auto client = make({{"m", misbehaving_entry()}}, 60s);
  int first = pid_of(*client);
  auto start = std::chrono::steady_clock::now();
  std::string error = failure_of(client->call_tool("crash", Json::object()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not a time-out";
  EXPECT_NE(error.find("exited with status 3"), std::string::npos) << error;
  EXPECT_NE(error.find("fatal: simulated crash"), std::string::npos) << error;
  EXPECT_TRUE(client->running_server_ids().empty());
  int second = pid_of(*client);
  EXPECT_NE(first, second);
}

TEST_F(McpClientTest, HungCallTimesOutIsCancelledAndLateAnswersAreDropped) {
  auto client = make({{"m", misbehaving_entry()}}, 500ms);
  std::string error = failure_of(client->call_tool("hang", Json::object()));
  EXPECT_NE(error.find("did not answer 'tools/call' within 0.5 s"), std::string::npos) << error;
  // "slow" answers 1.5 s after it was asked, long after its time-out.
  auto asked = std::chrono::steady_clock::now();
  error = failure_of(client->call_tool("slow", {{"ms", 1500}}));
  EXPECT_NE(error.find("did not answer"), std::string::npos) << error;
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"text", "mine"}}))), "mine");
  run_until(
      io_, [&] { return std::chrono::steady_clock::now() - asked > 1700ms; }, 3s);
  // The late answer was dropped: the next call still gets its own.
  auto cancelled =
      Json::parse(first_text(run_on(io_, client->call_tool("cancellations", Json::object()))));
  ASSERT_EQ(cancelled.size(), 2u);
  EXPECT_EQ(cancelled[0]["reason"], "Request timed out");
  EXPECT_TRUE(cancelled[0]["requestId"].is_number_integer());
  EXPECT_NE(cancelled[0]["requestId"], cancelled[1]["requestId"]);
}

TEST_F(McpClientTest, ServerRequestsAreAnsweredAndHandedOn) {
  auto client = make({{"m", misbehaving_entry()}});
  auto answers = Json::parse(first_text(run_on(io_, client->call_tool("ask", Json::object()))));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (Json{{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"result", Json::object()}}));
  EXPECT_EQ(answers[1]["id"], "srv-2");
  EXPECT_EQ(answers[1]["error"]["code"], -32601);
  std::vector<std::pair<std::string, Json>> requests;
  for (const auto& m : messages_)
    if (m.kind == ServerMessage::Kind::request) requests.emplace_back(m.method, m.id);
  EXPECT_EQ(requests, (std::vector<std::pair<std::string, Json>>{
                          {"ping", "srv-1"}, {"sampling/createMessage", "srv-2"}}));
  run_on(io_, client->call_tool("notify", Json::object()));
  ASSERT_EQ(messages_.back().kind, ServerMessage::Kind::notification);
  EXPECT_EQ(messages_.back().method, "notifications/tools/list_changed");
}

TEST_F(McpClientTest, ServerGetsTheAllowedPartOfOurEnvironmentPlusItsOwn) {
  // What a real server needs passes (proxy, locale, certificates, display); our own settings
  // and secrets do not.
  ScopedEnv key("CORVANE_API_KEY", "secret-key-of-the-user");
  ScopedEnv alt_key("CORVX_API_KEY", "other-secret");
  ScopedEnv token("SOME_TOKEN", "unrelated");
  ScopedEnv proxy("https_proxy", "http://proxy.example:3128");
  ScopedEnv locale("LC_TIME", "de_DE.UTF-8");
  ScopedEnv certs("NODE_EXTRA_CA_CERTS", "/etc/company-ca.pem");
  ScopedEnv display("DISPLAY", ":7");
  Json entry = misbehaving_entry();
  entry["env"] = {{"EXTRA_SETTING", "on"}, {"NUMBER", 5}, {"DISPLAY", ":9"}};
  auto client = make({{"m", entry}});
  auto env = Json::parse(first_text(run_on(io_, client->call_tool("env", Json::object()))));
  for (const char* hidden : {"CORVANE_API_KEY", "CORVX_API_KEY", "SOME_TOKEN"})
    EXPECT_FALSE(env.contains(hidden)) << hidden;
  EXPECT_EQ(env["https_proxy"], "http://proxy.example:3128");
  EXPECT_EQ(env["LC_TIME"], "de_DE.UTF-8");
  EXPECT_EQ(env["NODE_EXTRA_CA_CERTS"], "/etc/company-ca.pem");
  EXPECT_EQ(env["DISPLAY"], ":9") << "the entry's own value wins";
  EXPECT_EQ(env["EXTRA_SETTING"], "on");
  EXPECT_EQ(env["NUMBER"], "5");
  EXPECT_TRUE(env.contains("PATH"));
  for (const auto& [k, v] : env.items()) {
    if (k == "EXTRA_SETTING" || k == "NUMBER" || mcp::passes_to_server(k)) continue;
    // node may add a few of its own
    EXPECT_TRUE(k.rfind("NODE", 0) == 0 || k == "PWD" || k == "_") << k;
  }
}

TEST_F(McpClientTest, StartFailuresAreReportedAtOnceNamingTheCause) {
  auto missing = make({{"m", {{"command", "no-such-mcp-command"}, {"args", {"x"}}}}}, 30s);
  auto start = std::chrono::steady_clock::now();
  std::string error = failure_of(missing->list_tools());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(error.find("'no-such-mcp-command' not found in PATH ("), std::string::npos) << error;

  auto dying = make({{"m", misbehaving_entry({"--exit-on-init"})}}, 30s);
  error = failure_of(dying->list_tools());
  EXPECT_NE(error.find("exited with status 7"), std::string::npos) << error;
  EXPECT_NE(error.find("missing API token"), std::string::npos) << error;

  auto both = make({{"m", {{"command", "node"}, {"url", "https://example.com/mcp"}}}});
  EXPECT_NE(failure_of(both->list_tools()).find("has both \"command\" and \"url\""),
            std::string::npos);
}

struct VersionCase {
  const char* version;
  bool accepted;
};

class McpProtocolVersionTest : public McpClientTest,
                               public ::testing::WithParamInterface<VersionCase> {};

TEST_P(McpProtocolVersionTest, AcceptsOnlyKnownVersions) {
  auto client = make({{"m", misbehaving_entry({std::string("--protocol=") + GetParam().version})}});
  if (GetParam().accepted) {
    EXPECT_EQ(names(run_on(io_, client->list_tools())).size(), 16u);
  } else {
    std::string error = failure_of(client->list_tools());
    EXPECT_NE(error.find("protocol version \"" + std::string(GetParam().version) + "\""),
              std::string::npos)
        << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, McpProtocolVersionTest,
    ::testing::Values(VersionCase{"2024-11-05", true}, VersionCase{"2025-03-26", true},
                      VersionCase{"2025-06-18", true}, VersionCase{"2025-11-25", true},
                      VersionCase{"2024-10-07", false}, VersionCase{"2099-01-01", false}),
    [](const auto& info) {
      std::string s = info.param.version;
      std::replace(s.begin(), s.end(), '-', '_');
      return "V" + s;
    });

TEST_F(McpClientTest, PagedListsCrlfLinesAndSeveralServers) {
  auto client =
      make({{"a", misbehaving_entry({"--pages=4"})}, {"b-c", misbehaving_entry({"--crlf"})}});
  auto n = names(run_on(io_, client->list_tools()));
  EXPECT_EQ(n.size(), 32u);
  EXPECT_EQ(n.front(), "a_echo");
  EXPECT_EQ(n[16], "b-c_echo");
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("b-c_echo", {{"text", "routed"}}))), "routed");
  EXPECT_NE(
      failure_of(client->call_tool("zzz_echo", Json::object())).find("Unknown tool 'zzz_echo'"),
      std::string::npos);
  EXPECT_NE(failure_of(client->call_tool("a_nope", Json::object())).find("Unknown tool: nope"),
            std::string::npos);
}

TEST_F(McpClientTest, OneUnreachableServerAmongSeveralIsLeftOutOfTheList) {
  auto client =
      make({{"good", misbehaving_entry()}, {"bad", {{"command", "no-such-mcp-command"}}}});
  auto n = names(run_on(io_, client->list_tools()));
  EXPECT_EQ(n.size(), 16u);
  EXPECT_EQ(n.front(), "good_echo");
}

TEST_F(McpClientTest, CallsFromAnotherLoopRunOnTheClientsLoop) {
  auto client = make({{"m", misbehaving_entry()}});
  LoopThread other("other-loop");
  std::atomic<bool> done{false};
  std::string text;
  asio::co_spawn(other.executor(), client->call_tool("echo", {{"text", "across"}}),
                 [&](std::exception_ptr e, Json r) {
                   text = e ? "failed" : first_text(r);
                   done = true;
                 });
  ASSERT_TRUE(run_until(io_, [&] { return done.load(); }));
  EXPECT_EQ(text, "across");
}

// --- servers that misbehave ----------------------------------------------------------------

// Server processes started by this test program that leave helpers behind need the program to
// be their subreaper, as the edge's programs are.
class McpServerFamily : public McpClientTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(platform::become_subreaper()); }

  // The ids of the three sleepers a server started with --helpers wrote.
  std::vector<int> helpers() {
    std::vector<int> pids;
    run_until(
        io_,
        [&] {
          pids = pids_in(dir_.path() / "helpers");
          return pids.size() == 3;
        },
        20s);
    EXPECT_EQ(pids.size(), 3u);
    return pids;
  }
  bool all_gone(const std::vector<int>& pids) {
    return run_until(
        io_, [&] { return std::none_of(pids.begin(), pids.end(), process_running); }, 10s);
  }
  Json entry() { return misbehaving_entry({"--helpers=" + (dir_.path() / "helpers").string()}); }

  TempDir dir_;
};

TEST_F(McpServerFamily, HelpersInAndOutOfItsGroupEndWhenTheServerIsClosed) {
  auto client = make({{"m", entry()}}, 20s, 300ms);
  pid_of(*client);
  auto pids = helpers();
  ASSERT_TRUE(std::all_of(pids.begin(), pids.end(), process_running));
  client->close();
  EXPECT_TRUE(all_gone(pids)) << "a helper outlived its closed server";
}

TEST_F(McpServerFamily, HelpersEndWhenTheServerEndsOnItsOwn) {
  auto client = make({{"m", entry()}}, 20s, 300ms);
  pid_of(*client);
  auto pids = helpers();
  failure_of(client->call_tool("crash", Json::object()));
  EXPECT_TRUE(all_gone(pids)) << "a helper outlived its crashed server";
}

TEST_F(McpClientTest, AFloodOfLogMessagesIsHeldToTheRelayRateAndCallsGoOn) {
  auto client = make({{"m", misbehaving_entry()}});
  pid_of(*client);
  const auto start = std::chrono::steady_clock::now();
  bool flooded = false;
  Json sent;
  asio::co_spawn(io_, client->call_tool("flood", {{"ms", 2000}}),
                 [&](std::exception_ptr e, Json r) {
                   if (!e) sent = Json::parse(first_text(r));
                   flooded = true;
                 });
  // Calls on the same server are answered while it floods.
  std::chrono::steady_clock::duration slowest{};
  int calls = 0;
  while (!flooded && std::chrono::steady_clock::now() - start < 20s) {
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"text", "on"}}))), "on");
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    ++calls;
  }
  ASSERT_TRUE(flooded);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(calls, 3);
  EXPECT_LT(slowest, 1s) << "a call waited behind the flood";
  // The summary of the last second comes a second after it.
  run_until(
      io_, [] { return false; }, 1200ms);
  std::size_t relayed = 0;
  std::uint64_t held = 0;
  for (const auto& l : logs_) {
    const Json& params = l["params"];
    if (params.value("logger", "") == "flood") ++relayed;
    std::string data = params.value("data", "");
    if (params.value("logger", "") == "corvane-mcp" &&
        data.find("were not relayed") != std::string::npos) {
      EXPECT_EQ(params["level"], "warning");
      std::string digits;
      for (char c : data.substr(0, data.find(' ')))
        if (c != ',') digits += c;
      held += std::stoull(digits);
    }
  }
  ASSERT_TRUE(sent.is_number());
  EXPECT_GT(sent.get<std::uint64_t>(), 5000u) << "not a flood";
  EXPECT_LE(relayed, 200 + 100 * (seconds + 1.5));
  EXPECT_EQ(relayed + held, sent.get<std::uint64_t>()) << "every message relayed or counted";
}

TEST_F(McpClientTest, AServerWritingALineOverTheLimitIsStoppedAtOnce) {
  TempDir dir;
  auto client = make(
      {{"m", misbehaving_entry({"--long-line", "--pid-file=" + (dir.path() / "pid").string()})}},
      60s);
  const auto start = std::chrono::steady_clock::now();
  std::string error = failure_of(client->list_tools());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "not the start time-out";
  EXPECT_NE(error.find("wrote a line longer than 10485760 bytes; it was stopped"),
            std::string::npos)
      << error;
  int pid = std::stoi(dir.read("pid"));
  EXPECT_TRUE(run_until(
      io_, [&] { return !process_running(pid); }, 10s));
  // A call that meets such a line fails at once too.
  auto healthy = make({{"m", misbehaving_entry()}}, 60s);
  EXPECT_NE(failure_of(healthy->call_tool("long", Json::object())).find("longer than"),
            std::string::npos);
}

TEST_F(McpClientTest, AServerThatDoesNotListItsToolsInTimeIsStopped) {
  TempDir dir;
  auto client = make(
      {{"m", misbehaving_entry({"--hang-list", "--pid-file=" + (dir.path() / "pid").string()})}},
      1s);
  std::string error = failure_of(client->list_tools());
  EXPECT_NE(error.find("did not answer 'tools/list' within 1 s"), std::string::npos) << error;
  int pid = std::stoi(dir.read("pid"));
  EXPECT_TRUE(run_until(
      io_, [&] { return !process_running(pid); }, 10s))
      << "reported crashed, still running";
  EXPECT_TRUE(client->running_server_ids().empty());
}

struct BrokenTextCase {
  const char* tool;
  std::string text;
};

class McpBrokenText : public McpClientTest, public ::testing::WithParamInterface<BrokenTextCase> {};

TEST_P(McpBrokenText, AnswersWithBrokenUnicodeArriveWithReplacementCharacters) {
  auto client = make({{"m", misbehaving_entry()}}, 60s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(first_text(run_on(io_, client->call_tool(GetParam().tool, Json::object()))),
            GetParam().text);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "not the request time-out";
}

INSTANTIATE_TEST_SUITE_P(Unicode, McpBrokenText,
                         ::testing::Values(BrokenTextCase{"surrogate", "cut \xEF\xBF\xBD"},
                                           BrokenTextCase{"bad-bytes",
                                                          "a\xEF\xBF\xBD\xEF\xBF\xBD"
                                                          "b"}),
                         [](const auto& info) {
                           std::string name = info.param.tool;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace corvane::testing
