// The edge configuration changed from both threads at once: a front end's updates run on the
// sidecar's loop while the service's updates run on the edge's loop. Run under the tsan preset
// too; here it shows that nothing is lost and every change is told.

#include "integration/lifecycle/lifecycle_fixture.hpp"

namespace corvane::testing {
namespace {

TEST_F(LifecycleTest, FrontEndAndServiceChangeTheConfigurationAtOnce) {
  start_connected_edge();
  constexpr int rounds = 150;
  std::thread service([this] {
    for (int i = 0; i < rounds; ++i) {
      service_.send(Json{{"type", "edge:config_update"},
                         {"payload", {{"edgeId", "E1"}, {"name", "svc-" + std::to_string(i)}}}});
    }
  });
  for (int i = 0; i < rounds; ++i) {
    Json change = {{"workspacepaths", Json::array({"/w/" + std::to_string(i)})},
                   {"isFileSystemEnabled", i % 2 == 0}};
    Json reply = front_->request("update_edge_config", change)["result"];
    ASSERT_EQ(reply["status"], "success") << reply.dump();
  }
  service.join();

  // Each side's last value stands, and the front end is told the state with both of them.
  const std::string last_name = "svc-" + std::to_string(rounds - 1);
  const Json last_paths = Json::array({"/w/" + std::to_string(rounds - 1)});
  ASSERT_TRUE(eventually([&] {
    auto r = record();
    return r->safe_get("name") == last_name && r->safe_get("workspacepaths") == last_paths;
  }));
  ASSERT_TRUE(eventually([&] {
    while (auto event = front_->next_event(1s)) {
      if ((*event)["type"] != "edge:config_update") continue;
      const Json& p = (*event)["payload"];
      if (p["name"] == last_name && p["workspacepaths"] == last_paths) return true;
    }
    return false;
  }));
  // The front end's changes of shared fields went to the service; the service's did not return.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : service_.rest_requests()) {
      if (r.method != "PATCH") continue;
      Json body = Json::parse(r.body);
      if (body.contains("name")) return false;
      if (body.value("workspacepaths", Json()) == last_paths) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace corvane::testing
