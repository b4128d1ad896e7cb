// A "ctx:workspace_request" from the service travels through the edge's dispatch to the scan and
// comes back as "ctx:workspace_result" on the same connection.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "edge/edge.hpp"
#include "state/edge_config.hpp"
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
  service.on_rest("PATCH", "/api/v1/edges/E1", RestReply{200, "{}"});
  service.set_on_connect([&](ServiceStandIn& s) {
    s.send(Json{{"type", "connected_edge"}, {"payload", {{"edgeId", "E1"}, {"userId", "U1"}}}});
    s.send(Json{{"type", "edge:config_update"}, {"payload", {{"workspacepaths", {ws}}}}});
  });

  Config config;
  config.api_url = service.http_url();
  config.api_key = "key-1";
  LoopThread loop("edge");
  std::unique_ptr<CorvaneEdge> edge;
  asio::cancellation_signal stop;
  std::promise<void> done;
  asio::post(loop.executor(), [&] {
    edge = std::make_unique<CorvaneEdge>(config);
    asio::co_spawn(loop.executor(), edge->start(),
                   asio::bind_cancellation_slot(stop.slot(),
                                                [&](std::exception_ptr) { done.set_value(); }));
  });

  // The folder becomes a workspace before the request is sent.
  auto record = [] { return observable_registry().get_as<JsonDictionary>("edge_config"); };
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!(record() && record()->get("workspacepaths") == Json::array({ws})) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  service.send(Json{{"type", "ctx:workspace_request"},
                    {"payload",
                     {{"userId", "U1"}, {"agentId", "A1"}, {"path", ws}, {"requestId", "R1"}}}});
  auto outside = dir.path().string();
  service.send(Json{{"type", "ctx:workspace_request"},
                    {"payload", {{"path", outside}, {"requestId", "R2"}}}});

  auto reply = service.wait_for_message(
      [](const Json& m) { return m.value("type", "") == "ctx:workspace_result" &&
                                 m["payload"]["requestId"] == "R1"; },
      kWait);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, wire::workspace_result_msg("R1", "U1", "A1", Json::array({ws + "/src/a.py"}),
                                               Json::array(),
                                               Json::array({ws + "/node_modules"})));
  auto refused = service.wait_for_message(
      [](const Json& m) { return m.value("type", "") == "ctx:workspace_result" &&
                                 m["payload"]["requestId"] == "R2"; },
      kWait);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, wire::workspace_result_msg("R2", "", "", Json::array(), Json::array(),
                                                 Json::array()));

  asio::post(loop.executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  std::promise<void> reset;
  asio::post(loop.executor(), [&] {
    edge.reset();
    reset.set_value();
  });
  reset.get_future().wait_for(kWait);
  loop.stop();
  loop.join();
  observable_registry().remove(std::string(EDGE_CONFIG_OBSERVABLE));
}

}  // namespace
}  // namespace corvane::testing
