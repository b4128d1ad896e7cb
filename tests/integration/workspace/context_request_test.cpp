// A "ctx:workspace_request" from the service travels through the edge's dispatch to the scan and
// comes back as "ctx:workspace_result" on the same connection.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "state/edge_config.hpp"
#include "support/running_edge.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "wire/messages.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 10s;

TEST(WorkspaceRequestOverTheEdge, TheServiceGetsTheScanOfAWorkspaceFolder) {
  observable_registry().remove(std::string(EDGE_CONFIG_OBSERVABLE));
  TempDir dir;
  const std::string ws = dir.mkdir("ws").string();
  dir.write("ws/src/a.py", "x");
  dir.write("ws/node_modules/x.js", "x");

  ServiceStandIn service;
  serve_edge_with_workspaces(service, Json::array({ws}));

  RunningEdge edge(service.http_url(), kWait);

  // The folder becomes a workspace before the request is sent.
  auto record = [] { return observable_registry().get_as<JsonDictionary>("edge_config"); };
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!(record() && record()->get("workspacepaths") == Json::array({ws})) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  service.send(
      Json{{"type", "ctx:workspace_request"},
           {"payload", {{"userId", "U1"}, {"agentId", "A1"}, {"path", ws}, {"requestId", "R1"}}}});
  auto outside = dir.path().string();
  service.send(Json{{"type", "ctx:workspace_request"},
                    {"payload", {{"path", outside}, {"requestId", "R2"}}}});

  auto reply = service.wait_for_message(
      [](const Json& m) {
        return m.value("type", "") == "ctx:workspace_result" && m["payload"]["requestId"] == "R1";
      },
      kWait);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, wire::workspace_result_msg("R1", "U1", "A1", Json::array({ws + "/src/a.py"}),
                                               Json::array(), Json::array({ws + "/node_modules"})));
  auto refused = service.wait_for_message(
      [](const Json& m) {
        return m.value("type", "") == "ctx:workspace_result" && m["payload"]["requestId"] == "R2";
      },
      kWait);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused,
            wire::workspace_result_msg("R2", "", "", Json::array(), Json::array(), Json::array()));

  EXPECT_TRUE(edge.stop());
  observable_registry().remove(std::string(EDGE_CONFIG_OBSERVABLE));
}

}  // namespace
}  // namespace corvane::testing
