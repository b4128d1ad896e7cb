#pragma once
// A sidecar with the program's methods, a front end connected to it, and the service stand-in
// that the sidecar's edges validate their key against and connect to. Pauses between the edge's
// connection attempts last until the edge is stopped, so an edge that lost its connection stays
// "running but not connected" for as long as a test needs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/loop.hpp"
#include "edge/edge.hpp"
#include "sidecar/edge_lifecycle.hpp"
#include "sidecar/methods.hpp"
#include "sidecar/server.hpp"
#include "state/edge_config.hpp"
#include "state/observable.hpp"
#include "support/frontend_client.hpp"
#include "support/service_stand_in.hpp"
#include "support/sidecar_server.hpp"

namespace corvane::testing {

using namespace std::chrono_literals;

// A bound on waits, not a duration: a loaded sanitizer build is slow.
inline constexpr auto kWait = 30s;
inline constexpr const char* VALIDATE_PATH = "/noauth/v1/users/apikeys/validate";
inline constexpr const char* KEY = "key-0123456789";

inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline Json connected_edge_message(const std::string& edge_id = "E1") {
  return Json{{"type", "connected_edge"}, {"payload", {{"edgeId", edge_id}, {"userId", "U1"}}}};
}

struct PauseLog {
  std::atomic<int> count{0};
};

inline Task<> held_pause(std::shared_ptr<PauseLog> log) {
  ++log->count;
  co_await sleep_for(std::chrono::hours(1));  // ends when the edge is stopped
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    observable_registry().remove(std::string(EDGE_CONFIG_OBSERVABLE));
    service_.on_rest("GET", VALIDATE_PATH, {200, R"({"valid":true})"});
    service_.on_rest("PATCH", "/api/v1/edges/E1", {200, "{}"});
    server_ = std::make_unique<SidecarServer>(OriginPolicy{}, [this](WebSocketSidecar& s) {
      register_methods(s);
      LifecycleOptions options;
      options.edge.sleep = [log = pauses_](std::chrono::milliseconds) { return held_pause(log); };
      s.lifecycle().set_options(std::move(options));
    });
    front_ = FrontendClient::connect(server_->port());
    ASSERT_TRUE(server_->wait_connection_count(1));
  }

  void TearDown() override {
    front_.reset();
    server_.reset();
    observable_registry().remove(std::string(EDGE_CONFIG_OBSERVABLE));
  }

  EdgeLifecycle& lifecycle() { return server_->sidecar().lifecycle(); }

  Json credentials(const std::string& key) const {
    return Json{{"apiKey", key}, {"apiUrl", service_.http_url()}};
  }
  // The `result` of a login.
  Json login(const std::string& key = KEY) {
    return front_->request("login", credentials(key))["result"];
  }

  // The next event, which must be of `type`.
  Json expect_event(const std::string& type, FrontendClient* client = nullptr) {
    auto event = (client ? client : front_.get())->next_event(kWait);
    if (!event) {
      ADD_FAILURE() << "no event, expected " << type;
      return Json();
    }
    EXPECT_EQ((*event)["type"], type) << event->dump();
    return *event;
  }

  // Events until one of `type` (returned); the others are skipped.
  std::optional<Json> wait_event(const std::string& type, FrontendClient* client = nullptr) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      auto event = (client ? client : front_.get())->next_event(kWait);
      if (!event) break;
      if ((*event)["type"] == type) return event;
    }
    return std::nullopt;
  }

  // Events until none has come for `quiet`.
  std::vector<Json> drain(std::chrono::milliseconds quiet = 300ms) {
    std::vector<Json> out;
    while (auto e = front_->next_event(quiet)) out.push_back(*e);
    return out;
  }

  // Identity and state of `todo_edge`, read on the sidecar's loop (the test holds no edge).
  const void* edge_identity() {
    return server_->on_loop(
        [this] { return static_cast<const void*>(lifecycle().todo_edge().get()); });
  }
  std::weak_ptr<CorvaneEdge> weak_edge() {
    return server_->on_loop([this] { return std::weak_ptr<CorvaneEdge>(lifecycle().todo_edge()); });
  }
  bool edge_connected() {
    return server_->on_loop([this] {
      auto edge = lifecycle().todo_edge();
      return edge && edge->connected();
    });
  }

  // Runs `f` on the current edge's loop and waits for it.
  void on_edge_loop(std::function<void()> f) {
    auto ex = server_->on_loop([this] { return lifecycle().edge_executor(); });
    ASSERT_TRUE(ex) << "no edge";
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(*ex, [done, f = std::move(f)] {
      f();
      done->set_value();
    });
    ASSERT_EQ(finished.wait_for(kWait), std::future_status::ready);
  }

  std::shared_ptr<JsonDictionary> record() {
    return observable_registry().get_as<JsonDictionary>(std::string(EDGE_CONFIG_OBSERVABLE));
  }

  // Logs in with a valid key, sees the edge's first events, lets the service confirm it, and
  // waits until the edge's own start-up changes (id, MCP file) have been told.
  void start_connected_edge() {
    service_.set_on_connect([](ServiceStandIn& s) { s.send(connected_edge_message()); });
    Json reply = login();
    ASSERT_EQ(reply["status"], "validating") << reply.dump();
    expect_event("auth_success");
    expect_event("active_workspaces_change");
    expect_event("edge:config_update");
    ASSERT_TRUE(wait_event("ws_message"));
    ASSERT_TRUE(eventually([this] {
      auto r = record();
      return r && truthy(r->safe_get("mcp_json", Json::object())) && edge_connected();
    }));
    // The event of that last change may still be on its way: on a loaded machine it can come
    // later than the quiet period below, and would then be taken for a test's own event.
    std::optional<Json> update;
    do {
      update = wait_event("edge:config_update");
    } while (update && !truthy((*update)["payload"].value("mcp_json", Json())));
    ASSERT_TRUE(update) << "no configuration event with the MCP file's content";
    drain();
  }

  std::shared_ptr<PauseLog> pauses_ = std::make_shared<PauseLog>();
  ServiceStandIn service_;
  std::unique_ptr<SidecarServer> server_;
  std::unique_ptr<FrontendClient> front_;
};

}  // namespace corvane::testing
