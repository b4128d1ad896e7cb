// A running sidecar and edge against input no message should carry: nesting bombs from the
// service and in the MCP file.

#include <fstream>

#include "integration/lifecycle/lifecycle_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

// `depth` arrays nested around a number.
std::string arrays(std::size_t depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

struct NestingCase {
  const char* name;
  std::size_t depth;  // of the whole text
  bool accepted;
};

std::string case_name(const ::testing::TestParamInfo<NestingCase>& info) {
  return info.param.name;
}

const auto nesting_cases =
    ::testing::Values(NestingCase{"AtTheBound", MAX_JSON_DEPTH, true},
                      NestingCase{"OneLevelMore", MAX_JSON_DEPTH + 1, false},
                      NestingCase{"Bomb", 200'000, false});

class ServiceNesting : public LifecycleTest, public ::testing::WithParamInterface<NestingCase> {};

// A service message nested past the bound takes the path of text that is not JSON: the
// connection ends and counts as a failed attempt; nothing is mirrored, and the sidecar goes on.
TEST_P(ServiceNesting, PastTheBoundTheConnectionEndsAsForTextThatIsNotJson) {
  const auto& c = GetParam();
  start_connected_edge();
  LogCapture edge_log("corvane-edge");
  // The message object is one level; its payload takes the rest.
  const std::string payload = arrays(c.depth - 1);
  service_.send_text(R"({"type":"deep:thing","payload":)" + payload + "}");
  if (c.accepted) {
    auto mirrored = wait_event("ws_message");
    ASSERT_TRUE(mirrored);
    EXPECT_EQ((*mirrored)["payload"]["payload"], Json::parse(payload));
    EXPECT_TRUE(edge_log.wait_for("Unknown message type: deep:thing", kWait));
    EXPECT_TRUE(edge_connected());
  } else {
    ASSERT_TRUE(service_.wait_for_disconnection(1, kWait));
    std::vector<std::string> errors;
    ASSERT_TRUE(eventually([&] {
      errors = edge_log.lines_starting("Connection error: Invalid JSON message: ");
      return !errors.empty();
    }));
    EXPECT_FALSE(edge_connected());
    EXPECT_NE(errors[0].find("nesting deeper than"), std::string::npos) << errors[0];
    for (const auto& event : drain()) EXPECT_NE(event["type"], "ws_message") << event.dump();
  }
  EXPECT_EQ(front_->request("ping", "alive")["result"]["response"], "pong: alive");
}

INSTANTIATE_TEST_SUITE_P(Depths, ServiceNesting, nesting_cases, case_name);

class McpFileNesting : public LifecycleTest, public ::testing::WithParamInterface<NestingCase> {};

// An MCP file nested past the bound fails to load as one that is not JSON: the load error is
// logged and no server comes of it.
TEST_P(McpFileNesting, PastTheBoundTheFileFailsToLoad) {
  const auto& c = GetParam();
  start_connected_edge();
  TempDir dir;
  const std::string path = (dir / "mcp.json").string();
  std::ofstream(path) << R"({"mcpServers":{},"notes":)" << arrays(c.depth - 1) << "}";
  LogCapture mcp_log("corvane-mcp");
  Json reply = front_->request("refresh_mcp_config", Json{{"configPath", path}})["result"];
  EXPECT_EQ(reply["status"], "success");
  auto refreshed = wait_event("mcp_config_refreshed");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ((*refreshed)["payload"], (Json{{"configPath", path}, {"serversLoaded", 0}}));
  auto errors = mcp_log.lines_starting("Error loading MCP servers: Invalid JSON in MCP config " +
                                       path + ": ");
  if (c.accepted) {
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(mcp_log.contains("Initial MCP load complete: 0 tools from 0 servers"));
  } else {
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("nesting deeper than"), std::string::npos) << errors[0];
  }
  EXPECT_EQ(front_->request("ping", "alive")["result"]["response"], "pong: alive");
}

INSTANTIATE_TEST_SUITE_P(Depths, McpFileNesting, nesting_cases, case_name);

}  // namespace
}  // namespace corvane::testing
