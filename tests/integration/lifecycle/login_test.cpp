// Logging in from a front end: each outcome of the key validation, the events of an edge's start
// and of a repeated login, refusals while connected or validating, and a new edge after the
// previous one stopped or lost its connection.

#include "integration/lifecycle/lifecycle_fixture.hpp"

namespace corvane::testing {
namespace {

struct RefusedKey {
  const char* name;
  std::string key;
  RestReply validation;
  std::string auth_error;
};

TEST_F(LifecycleTest, RefusedKeysRaiseAuthErrorAndStartNoEdge) {
  const RefusedKey cases[] = {
      {"empty key", "", {200, R"({"valid":true})"}, "No API key provided"},
      {"401", KEY, {401, R"({"detail":"nope"})"}, "Invalid API key"},
      {"403", KEY, {403, R"({"detail":"nope"})"}, "API key access denied"},
      {"200 not valid, with reason",
       KEY,
       {200, R"({"valid":false,"error":"Key revoked"})"},
       "Key revoked"},
      {"200 not valid", KEY, {200, R"({"valid":false})"}, "API key is invalid"},
      {"500", KEY, {500, "{}"}, "Validation request failed with status 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.on_rest("GET", VALIDATE_PATH, c.validation);
    Json reply = login(c.key);
    EXPECT_EQ(reply, (Json{{"status", "validating"}, {"message", "Validating API key..."}}));
    Json event = expect_event("auth_error");
    EXPECT_EQ(event["payload"], (Json{{"message", c.auth_error}}));
    EXPECT_FALSE(front_->next_event(100ms)) << "no other event follows";
    EXPECT_EQ(edge_identity(), nullptr);
  }
  EXPECT_TRUE(service_.upgrade_requests().empty()) << "no edge connected to the service";
  // The empty key was refused without asking the service.
  EXPECT_EQ(service_.rest_requests().size(), std::size(cases) - 1);

  // Credentials that cannot be applied: answered and raised with the same text at once.
  Json bad = credentials(KEY);
  bad["add_workspace_path"] = 5;
  Json reply = front_->request("login", bad)["result"];
  EXPECT_EQ(reply, (Json{{"status", "error"},
                         {"message", "Login error: add_workspace_path must be a text path"}}));
  EXPECT_EQ(expect_event("auth_error")["payload"]["message"], reply["message"]);
  EXPECT_EQ(login(KEY)["status"], "validating") << "the lock was released";
  expect_event("auth_error");
}

TEST_F(LifecycleTest, ValidKeyStartsTheEdgeAndARepeatedLoginRepeatsTheState) {
  service_.set_on_connect([](ServiceStandIn& s) { s.send(connected_edge_message()); });
  Json reply = login();
  EXPECT_EQ(reply, (Json{{"status", "validating"}, {"message", "Validating API key..."}}));
  EXPECT_EQ(expect_event("auth_success")["payload"], (Json{{"apiKey", KEY}}));
  EXPECT_EQ(expect_event("active_workspaces_change")["payload"],
            (Json{{"activeWorkspaces", Json::array()}}));
  Json config = expect_event("edge:config_update")["payload"];
  EXPECT_EQ(config, edge_config_defaults()) << "the whole record, as it is at the start";

  // The service confirms the connection: its message is mirrored, then the id is recorded.
  Json mirrored = wait_event("ws_message").value_or(Json())["payload"];
  EXPECT_EQ(mirrored, connected_edge_message());
  ASSERT_TRUE(service_.wait_for_upgrade_requests(1, kWait));
  EXPECT_EQ(service_.last_upgrade().header("Sec-WebSocket-Protocol"), KEY);
  ASSERT_TRUE(eventually([this] {
    return truthy(record()->safe_get("mcp_json", Json::object())) && edge_connected();
  }));
  drain();

  // Same key again while connected: the same edge, its state told again, in this order.
  const void* edge = edge_identity();
  reply = login();
  EXPECT_EQ(reply, (Json{{"status", "success"},
                         {"message", "Already connected with the same credentials"}}));
  EXPECT_EQ(expect_event("auth_success")["payload"], (Json{{"apiKey", KEY}}));
  Json state = expect_event("edge:config_update")["payload"];
  EXPECT_EQ(state["id"], "E1");
  EXPECT_EQ(state.size(), edge_config_defaults().size());
  EXPECT_EQ(expect_event("active_workspaces_change")["payload"],
            (Json{{"activeWorkspaces", Json::array()}}));
  EXPECT_EQ(edge_identity(), edge);
  EXPECT_EQ(service_.connection_count(), 1);

  // Another key while connected: refused, nothing raised, the edge stays.
  reply = login("key-other-99999");
  EXPECT_EQ(reply, (Json{{"status", "error"},
                         {"message", "Already connected with different credentials"}}));
  EXPECT_FALSE(front_->next_event(200ms));
  EXPECT_EQ(edge_identity(), edge);
  EXPECT_TRUE(edge_connected());
  EXPECT_EQ(service_.connection_count(), 1);
  EXPECT_EQ(service_.rest_requests().front().header("x-api-key"), KEY);
}

TEST_F(LifecycleTest, LoginAgainAfterTheEdgeGaveUpStartsANewEdge) {
  // The service refuses the handshake: the edge stops for good.
  service_.set_handshake_status(401);
  ASSERT_EQ(login()["status"], "validating");
  expect_event("auth_success");
  ASSERT_TRUE(service_.wait_for_upgrade_requests(1, kWait));
  auto first = weak_edge();
  // Stopped: the edge stays current but is not connected, and nothing announced it.
  ASSERT_TRUE(
      eventually([this] { return service_.upgrade_requests().size() == 1 && !edge_connected(); }));
  drain();
  EXPECT_FALSE(first.expired());

  service_.set_handshake_status(101);
  service_.set_on_connect([](ServiceStandIn& s) { s.send(connected_edge_message()); });
  Json reply = login();
  EXPECT_EQ(reply["status"], "validating") << reply.dump();
  expect_event("auth_success");
  EXPECT_TRUE(first.expired()) << "the stopped edge went before the new one started";
  ASSERT_TRUE(wait_event("ws_message"));
  EXPECT_TRUE(eventually([this] { return edge_connected(); }));
  EXPECT_EQ(service_.connection_count(), 1);
}

TEST_F(LifecycleTest, AnEdgeBetweenAttemptsIsStoppedBeforeItsSuccessorStarts) {
  // Every handshake fails with 500: the edge keeps trying, pausing in between.
  service_.set_handshake_status(500);
  ASSERT_EQ(login()["status"], "validating");
  expect_event("auth_success");
  ASSERT_TRUE(eventually([this] { return pauses_->count.load() >= 1; }));
  auto first = weak_edge();
  ASSERT_FALSE(first.expired());
  drain();

  // Running but not connected: a login validates and starts a new edge instead.
  Json reply = login();
  EXPECT_EQ(reply["status"], "validating") << reply.dump();
  expect_event("auth_success");
  EXPECT_TRUE(first.expired()) << "two edges ran at once";
  ASSERT_TRUE(eventually([this] { return pauses_->count.load() >= 2; }));
  EXPECT_EQ(service_.upgrade_requests().size(), 2u) << "one attempt per edge";
}

TEST_F(LifecycleTest, ALoginDuringAValidationIsRefusedAtOnce) {
  service_.on_rest("GET", VALIDATE_PATH, {200, R"({"valid":true})", "application/json", 1500ms});
  EXPECT_EQ(login()["status"], "validating");
  auto started = std::chrono::steady_clock::now();
  Json reply = login();
  EXPECT_EQ(reply, (Json{{"status", "error"}, {"message", "Login already in progress"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "the second login waited";
  // The sidecar's loop was not held up meanwhile.
  EXPECT_EQ(front_->request("ping", "still here")["result"]["response"], "pong: still here");
  EXPECT_EQ(expect_event("auth_success")["payload"]["apiKey"], KEY);
  EXPECT_TRUE(server_->on_loop([this] { return !lifecycle().edge_lock_held(); }));
  EXPECT_EQ(service_.rest_requests().size(), 1u);
}

}  // namespace
}  // namespace corvane::testing
