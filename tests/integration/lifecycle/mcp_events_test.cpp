// MCP events end to end: a sidecar, its edge, and real MCP servers (a reference server and our
// misbehaving one) started from the MCP file the edge finds when the service confirms it.

#include <boost/asio/co_spawn.hpp>
#include <fstream>
#include <optional>

#include "integration/lifecycle/lifecycle_fixture.hpp"
#include "integration/mcp/mcp_peers.hpp"
#include "mcp/mcp_collector.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

// Points the edges of this test at `path` instead of the program's private MCP file.
class ScopedMcpFile : public ScopedEnv {
 public:
  explicit ScopedMcpFile(const std::string& path) : ScopedEnv("CORVANE_MCP_CONFIG", path) {}
};

// The text of a tool call's first content block, "" when there is none.
std::string echoed_text(const Json& reply) {
  const Json blocks = reply.value("result_json", Json());
  if (!blocks.is_array() || blocks.empty()) return "";
  return blocks[0].value("text", "");
}

class McpEventsTest : public LifecycleTest {
 protected:
  int requests_ = 0;

  // Calls a tool through the edge's collector on the edge's loop, as a function call would.
  Json call_tool(const std::string& name, Json arguments) {
    auto [ex, collector] = server_->on_loop([this] {
      auto edge = lifecycle().todo_edge();
      return std::make_pair(lifecycle().edge_executor(), edge ? edge->mcp_collector() : nullptr);
    });
    if (!ex || !collector) {
      ADD_FAILURE() << "no edge or no collector";
      return nullptr;
    }
    auto result = std::make_shared<std::promise<Json>>();
    auto done = result->get_future();
    asio::co_spawn(*ex, collector->call_tool(name, std::move(arguments)),
                   [result](std::exception_ptr e, Json r) {
                     if (e)
                       result->set_exception(e);
                     else
                       result->set_value(std::move(r));
                   });
    if (done.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer";
      return nullptr;
    }
    try {
      return done.get();
    } catch (const std::exception& e) {
      return Json{{"error", e.what()}, {"success", false}};
    }
  }

  // The agent calls a tool through the service; the `payload` of the edge's answer.
  Json call_from_service(const std::string& tool, Json arguments) {
    const std::string request_id = "r-" + std::to_string(++requests_);
    service_.send(Json{{"type", "FUNCTION_CALL_REQUEST_AGENT"},
                       {"payload",
                        {{"requestId", request_id},
                         {"functionName", "mcp_call_tool"},
                         {"args", {{"tool_name", tool}, {"arguments", std::move(arguments)}}},
                         {"agentId", "agent-1"},
                         {"edgeId", "E1"}}}});
    auto reply = service_.wait_for_message(
        [&](const Json& m) {
          return m["type"] == "FUNCTION_CALL_RESULT_AGENT" &&
                 m["payload"]["requestId"] == request_id;
        },
        kWait);
    if (!reply) {
      ADD_FAILURE() << tool << " was not answered";
      return nullptr;
    }
    return (*reply)["payload"];
  }

  // The service ends the edge for good; a later login starts the next one, retiring this one.
  void end_edge_and_log_in_again() {
    service_.send(Json{{"type", "ERROR"}, {"payload", {{"message", "Server is shutting down"}}}});
    ASSERT_TRUE(service_.wait_for_disconnection(1, kWait));
    ASSERT_TRUE(eventually([this] { return !edge_connected(); }));
    drain();
    ASSERT_EQ(login()["status"], "validating");
    ASSERT_TRUE(wait_event("auth_success"));
  }

  // Logs in with an MCP file that holds `servers` and waits until the edge has them all ready.
  // The file stays the edges' MCP file until the test ends; its path is `mcp_path_`.
  void start_edge_with_servers(const Json& servers) {
    mcp_path_ = (mcp_dir_ / "mcp.json").string();
    std::ofstream(mcp_path_) << Json{{"mcpServers", servers}}.dump(2);
    mcp_file_.emplace(mcp_path_);
    start_connected_edge();
    ASSERT_TRUE(eventually([&] {
      Json installed = record()->safe_get("installedMCPs", Json::object());
      for (const auto& [id, entry] : servers.items())
        if (!installed.contains(id) || installed[id]["status"] != "READY") return false;
      return true;
    })) << record()->safe_get("installedMCPs").dump();
  }

  TempDir mcp_dir_;
  std::string mcp_path_;
  std::optional<ScopedMcpFile> mcp_file_;
};

TEST_F(McpEventsTest, ToolCallsLogsStrayOutputAndRefreshReachTheFrontEnds) {
  ASSERT_NO_FATAL_FAILURE(
      start_edge_with_servers({{"everything", node_entry(reference_server("server-everything"))},
                               {"mis", misbehaving_entry()}}));
  const std::string& path = mcp_path_;
  drain();

  // The agent calls a tool of the reference server through the service.
  Json answer = call_from_service("everything_echo", Json{{"message", "hi there"}});
  ASSERT_EQ(answer["success"], true) << answer.dump();
  Json echoed = answer["result"];
  auto call = wait_event("mcp_tool_call");
  ASSERT_TRUE(call);
  Json record = (*call)["payload"];
  EXPECT_EQ(record["type"], "tool_call");
  EXPECT_EQ(record["call_tool"], "echo");
  EXPECT_EQ(record["server_id"], "everything");
  EXPECT_EQ(record["arguments"], (Json{{"message", "hi there"}}));
  EXPECT_EQ(record["success"], true);
  EXPECT_EQ(record["result_json"], echoed["result_json"]);
  EXPECT_NE(record["result_json"].dump().find("hi there"), std::string::npos);

  // A log message of the server, at the level it was sent with.
  call_from_service("mis_log",
                    Json{{"level", "warning"}, {"logger", "lifecycle"}, {"data", "careful now"}});
  auto logged = wait_event("mcp_log");
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)["payload"], (Json{{"type", "log"},
                                        {"level", "warning"},
                                        {"logger", "lifecycle"},
                                        {"message", "careful now"},
                                        {"extra", nullptr}}));

  // A line on the server's standard output that is not protocol traffic.
  call_from_service("mis_noise", Json::object());
  auto stray = wait_event("mcp_stdout_error");
  ASSERT_TRUE(stray);
  EXPECT_EQ((*stray)["payload"]["type"], "stdout_error");
  EXPECT_EQ((*stray)["payload"]["level"], "warning");
  EXPECT_EQ((*stray)["payload"]["logger"], "stdout");
  EXPECT_NE((*stray)["payload"]["message"].get<std::string>().find("not a protocol line"),
            std::string::npos)
      << stray->dump();
  drain();

  // Reloading the file the collector loaded: both servers again.
  Json reply = front_->request("refresh_mcp_config")["result"];
  EXPECT_EQ(reply,
            (Json{{"status", "success"}, {"message", "Refreshing MCP config from: " + path}}));
  auto refreshed = wait_event("mcp_config_refreshed");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ((*refreshed)["payload"], (Json{{"configPath", path}, {"serversLoaded", 2}}));

  // The MCP servers end with the sidecar's edge.
  EXPECT_FALSE(child_pids().empty());
  front_.reset();
  server_.reset();
  EXPECT_TRUE(eventually([] { return child_pids().empty(); }, 10s));
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

TEST_F(McpEventsTest, AnEdgeStartedByALaterLoginCallsToolsToo) {
  ASSERT_NO_FATAL_FAILURE(start_edge_with_servers({{"mis", misbehaving_entry()}}));
  EXPECT_EQ(echoed_text(call_tool("echo", Json{{"text", "first"}})), "first");

  ASSERT_NO_FATAL_FAILURE(end_edge_and_log_in_again());
  // The new edge's collector starts the servers it finds in the record as soon as it exists.
  ASSERT_TRUE(service_.wait_for_connection(2, kWait));
  ASSERT_TRUE(eventually([this] { return edge_connected(); }));
  Json second;
  ASSERT_TRUE(eventually([&] {
    second = call_tool("echo", Json{{"text", "second"}});
    return echoed_text(second) == "second";
  })) << second.dump();
}

// The kinds of MCP record the test above does not reach: a server's own requests to the client,
// a notification, and a call that the server answers with an error result.
TEST_F(McpEventsTest, ServerRequestsNotificationsAndFailedCallsReachTheFrontEnds) {
  ASSERT_NO_FATAL_FAILURE(start_edge_with_servers({{"mis", misbehaving_entry()}}));
  drain();

  // One server: its tools go by their own names, and the event's server id is "unknown".
  EXPECT_EQ(call_from_service("ask", Json::object())["success"], true);
  for (const std::string type : {"PingRequest", "CreateMessageRequest"}) {
    auto request = wait_event("mcp_request");
    ASSERT_TRUE(request) << type;
    Json record = (*request)["payload"];
    EXPECT_EQ(record["request_type"], type) << record.dump();
    EXPECT_EQ(record["message"], "Received " + type);
    EXPECT_EQ(record["logger"], "requests");
    EXPECT_TRUE(record["request_id"].is_string()) << record.dump();
  }

  call_from_service("notify", Json::object());
  auto notification = wait_event("mcp_notification");
  ASSERT_TRUE(notification);
  EXPECT_EQ((*notification)["payload"],
            (Json{{"type", "notification"},
                  {"level", "debug"},
                  {"logger", "notifications"},
                  {"message", "Received ToolListChangedNotification"},
                  {"notification_type", "ToolListChangedNotification"}}));

  Json answer = call_from_service("fail", Json{{"why", "testing"}});
  EXPECT_EQ(answer["result"], (Json{{"error", "it went wrong"}, {"success", false}}))
      << answer.dump();
  // The calls of "ask" and "notify" told theirs first.
  std::optional<Json> call;
  do {
    call = wait_event("mcp_tool_call");
  } while (call && (*call)["payload"]["call_tool"] != "fail");
  ASSERT_TRUE(call);
  EXPECT_EQ((*call)["payload"], (Json{{"type", "tool_call"},
                                      {"call_tool", "fail"},
                                      {"server_id", "unknown"},
                                      {"arguments", {{"why", "testing"}}},
                                      {"error", "it went wrong"},
                                      {"success", false}}));
}

TEST_F(McpEventsTest, AReplacedEdgesServerThatOutlivesItsInputIsStillStopped) {
  ASSERT_NO_FATAL_FAILURE(start_edge_with_servers({{"mis", misbehaving_entry({"--linger"})}}));
  const std::string pid_text = echoed_text(call_tool("pid", Json::object()));
  ASSERT_FALSE(pid_text.empty());
  const int pid = std::stoi(pid_text);

  // The next login retires this edge: closing the server's input is not enough for it, and it
  // gets SIGTERM before anything harsher.
  LogCapture mcp_log("corvane-mcp");
  ASSERT_NO_FATAL_FAILURE(end_edge_and_log_in_again());
  EXPECT_TRUE(
      mcp_log.wait_for("MCP server 'mis' still runs after its input closed, sending SIGTERM", 10s));
  EXPECT_TRUE(eventually([&] { return !process_running(pid); }, 10s))
      << "the retired edge's server still runs";
}

}  // namespace
}  // namespace corvane::testing
