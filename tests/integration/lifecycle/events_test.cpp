// What the front ends see of a running edge: every service message, configuration changes from
// either side, the sync managers' file notices, the active workspaces, and the replies of the
// hook and MCP refresh methods.

#include "integration/lifecycle/lifecycle_fixture.hpp"
#include "support/temp_dir.hpp"
#include "wire/jsonrpc.hpp"
#include "workspace/sync_hooks.hpp"

namespace corvane::testing {
namespace {

std::size_t patches(const ServiceStandIn& service) {
  std::size_t n = 0;
  for (const auto& r : service.rest_requests())
    if (r.method == "PATCH") ++n;
  return n;
}

TEST_F(LifecycleTest, ServiceMessagesAreMirroredAndConfigChangesFlowBothWays) {
  start_connected_edge();

  // Every message from the service reaches the front ends as it was sent, whatever its type.
  const Json messages[] = {
      Json{{"type", "ctx:something_new"}, {"payload", {{"path", "/home/zoë/café.txt"}}}},
      Json{{"type", "edge:nothing"}, {"payload", {{"n", 1}, {"list", {1, 2, 3}}}}, {"extra", true}},
      Json{{"type", "edge:nothing"}, {"payload", nullptr}},
  };
  for (const auto& m : messages) service_.send(m);
  for (const auto& m : messages) EXPECT_EQ(expect_event("ws_message")["payload"], m);

  // A change from the front end: one PATCH with that field, one event with the whole record.
  const auto patches_before = patches(service_);
  Json reply = front_->request("update_edge_config", Json{{"name", "Laptop"}})["result"];
  EXPECT_EQ(reply, (Json{{"status", "success"}, {"message", "Edge config updated"}}));
  Json record = expect_event("edge:config_update")["payload"];
  EXPECT_EQ(record["name"], "Laptop");
  EXPECT_EQ(record["id"], "E1");
  const Json defaults = edge_config_defaults();
  for (auto it = defaults.begin(); it != defaults.end(); ++it)
    EXPECT_TRUE(record.contains(it.key())) << it.key();
  ASSERT_TRUE(eventually([&] { return patches(service_) == patches_before + 1; }));
  auto patch = service_.rest_requests().back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.path(), "/api/v1/edges/E1");
  EXPECT_EQ(Json::parse(patch.body), (Json{{"name", "Laptop"}}));
  EXPECT_EQ(patch.header("x-api-key"), KEY);

  // The same values again change nothing and tell nobody; nothing at all is refused.
  reply = front_->request("update_edge_config", Json{{"name", "Laptop"}})["result"];
  EXPECT_EQ(reply["status"], "success");
  reply = front_->request("update_edge_config", Json::object())["result"];
  EXPECT_EQ(reply, (Json{{"status", "error"}, {"message", "No config updates provided"}}));
  EXPECT_FALSE(front_->next_event(300ms));

  // A change from the service: mirrored, told to the front ends, not sent back.
  Json update = {{"type", "edge:config_update"},
                 {"payload", {{"edgeId", "E1"}, {"name", "From the service"}}}};
  service_.send(update);
  EXPECT_EQ(expect_event("ws_message")["payload"], update);
  EXPECT_EQ(expect_event("edge:config_update")["payload"]["name"], "From the service");
  EXPECT_FALSE(front_->next_event(300ms));
  EXPECT_EQ(patches(service_), patches_before + 1) << "the service's change went back to it";
}

TEST_F(LifecycleTest, SyncManagerNoticesBecomeFileEventsOnceEach) {
  start_connected_edge();
  auto installed = file_sync_observer();
  ASSERT_NE(installed, nullptr);
  // Asking again replaces the observer rather than adding one.
  Json reply = front_->request("register_file_sync_hooks")["result"];
  EXPECT_EQ(reply,
            (Json{{"status", "success"}, {"message", "Frontend file sync hooks registered"}}));
  ASSERT_TRUE(eventually([&] { return file_sync_observer() != installed; }));
  auto observer = file_sync_observer();

  TempDir workspace;
  auto file = workspace.write("src/a.txt", "hello");
  const std::string ws = workspace.path().string();
  const auto before = rpc::epoch_millis();
  // As a manager calls it: after sync_file, at the start of delete_file, after the complete signal.
  observer->file_synced(ws, "create", file.string());
  observer->file_synced(ws, "create", (workspace / "gone.txt").string());
  observer->file_deleting(ws, file.string());
  observer->sync_completed(ws, 3);

  Json synced = expect_event("file_sync");
  EXPECT_EQ(synced["payload"],
            (Json{{"action", "create"}, {"path", file.string()}, {"workspace", ws}, {"size", 5}}));
  EXPECT_GE(synced["timestamp"].get<std::int64_t>(), before);
  EXPECT_EQ(
      expect_event("file_sync")["payload"],
      (Json{{"action", "create"}, {"path", (workspace / "gone.txt").string()}, {"workspace", ws}}));
  EXPECT_EQ(expect_event("file_sync")["payload"],
            (Json{{"action", "delete"}, {"path", file.string()}, {"workspace", ws}}))
      << "no size for a deletion, even while the file is still there";
  EXPECT_EQ(expect_event("file_sync_complete")["payload"],
            (Json{{"workspace", ws}, {"file_count", 3}}));
  EXPECT_FALSE(front_->next_event(200ms)) << "an event came twice";
}

TEST_F(LifecycleTest, ActiveWorkspacesAreToldOnEveryChangeOnce) {
  start_connected_edge();
  // Each registration tells the current list at once and replaces the earlier subscription.
  for (int i = 0; i < 2; ++i) {
    Json reply = front_->request("register_active_workspaces_hooks")["result"];
    EXPECT_EQ(reply,
              (Json{{"status", "success"}, {"message", "Active workspaces hooks registered"}}));
    EXPECT_EQ(expect_event("active_workspaces_change")["payload"]["activeWorkspaces"],
              Json::array());
  }
  // The managers are only keys here; the map holds them by reference.
  int one = 0, two = 0;
  auto managers = active_sync_managers();
  on_edge_loop(
      [&] { managers->set_item("/w/one", reinterpret_cast<WorkspaceSyncManager*>(&one)); });
  EXPECT_EQ(expect_event("active_workspaces_change")["payload"]["activeWorkspaces"],
            (Json{"/w/one"}));
  on_edge_loop(
      [&] { managers->set_item("/w/two", reinterpret_cast<WorkspaceSyncManager*>(&two)); });
  EXPECT_EQ(expect_event("active_workspaces_change")["payload"]["activeWorkspaces"],
            (Json{"/w/one", "/w/two"}))
      << "in the order they became active";
  on_edge_loop([&] { managers->delete_item("/w/one"); });
  EXPECT_EQ(expect_event("active_workspaces_change")["payload"]["activeWorkspaces"],
            (Json{"/w/two"}));
  EXPECT_FALSE(front_->next_event(200ms)) << "a change was told twice";
  on_edge_loop([&] { managers->delete_item("/w/two"); });
  EXPECT_EQ(expect_event("active_workspaces_change")["payload"]["activeWorkspaces"], Json::array());
}

TEST_F(LifecycleTest, HookAndRefreshMethodsWithAndWithoutAnEdge) {
  // Before any login.
  Json reply = front_->request("register_edge_config_hooks")["result"];
  EXPECT_EQ(reply, (Json{{"status", "success"}, {"message", "Edge config hooks registered"}}));
  EXPECT_FALSE(front_->next_event(200ms)) << "no edge, so no configuration to tell";
  reply = front_->request("refresh_mcp_config", Json{{"configPath", "/tmp/x.json"}})["result"];
  EXPECT_EQ(reply, (Json{{"status", "error"}, {"message", "Client not initialized"}}));

  // An edge that has not loaded an MCP file yet (the service has not confirmed it).
  ASSERT_EQ(login()["status"], "validating");
  expect_event("auth_success");
  expect_event("active_workspaces_change");
  expect_event("edge:config_update");
  reply = front_->request("refresh_mcp_config")["result"];
  EXPECT_EQ(reply, (Json{{"status", "error"}, {"message", "No config path available"}}));
  reply = front_->request("refresh_mcp_config", Json{{"configPath", 42}})["result"];
  EXPECT_EQ(reply["status"], "error");

  // The configuration hook, asked for again, tells the whole record once.
  reply = front_->request("register_edge_config_hooks")["result"];
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(expect_event("edge:config_update")["payload"], edge_config_defaults());
  reply = front_->request("update_edge_config", Json{{"isShellEnabled", true}})["result"];
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(expect_event("edge:config_update")["payload"]["isShellEnabled"], true);
  EXPECT_FALSE(front_->next_event(200ms)) << "one change, one event";

  // A file that does not exist loads no server, and says so.
  TempDir dir;
  const std::string missing = (dir / "missing.json").string();
  reply = front_->request("refresh_mcp_config", Json{{"configPath", missing}})["result"];
  EXPECT_EQ(reply,
            (Json{{"status", "success"}, {"message", "Refreshing MCP config from: " + missing}}));
  EXPECT_EQ(expect_event("mcp_config_refreshed")["payload"],
            (Json{{"configPath", missing}, {"serversLoaded", 0}}));
}

}  // namespace
}  // namespace corvane::testing
