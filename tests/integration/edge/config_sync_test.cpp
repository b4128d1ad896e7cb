// The edge configuration kept in step with the service: the id recorded on connection, the
// service's updates merged, local changes of syncable fields sent back with PATCH, the start-up
// folder added once. Changes "from the sidecar" are made on a second loop thread.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>

#include "edge/edge.hpp"
#include "support/log_capture.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::RestReply;
using testing::ServiceStandIn;

constexpr auto kWait = 10s;

template <typename F>
auto on_loop(LoopThread& loop, F f) {
  using R = decltype(f());
  auto done = std::make_shared<std::promise<R>>();
  auto fut = done->get_future();
  asio::post(loop.executor(), [done, f = std::move(f)]() mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      done->set_value();
    } else {
      done->set_value(f());
    }
  });
  if (fut.wait_for(kWait) != std::future_status::ready) throw std::runtime_error("loop stuck");
  return fut.get();
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// An edge created and run on a loop thread of its own. Pauses between connections wait until
// the test opens the gate.
class EdgeOnLoop {
 public:
  EdgeOnLoop(const std::string& api_url, std::optional<std::string> add_workspace_path = {}) {
    Config config;
    config.api_url = api_url;
    config.api_key = "key-1";
    config.add_workspace_path = std::move(add_workspace_path);
    EdgeOptions options;
    options.sleep = [gate = gate_](std::chrono::milliseconds) -> Task<> {
      while (!gate->load()) co_await sleep_for(2ms);
    };
    on_loop(loop_, [&] { edge_ = std::make_unique<CorvaneEdge>(config, std::move(options)); });
  }
  ~EdgeOnLoop() {
    if (started_) {
      gate_->store(true);
      asio::post(loop_.executor(), [this] { stop_.emit(asio::cancellation_type::terminal); });
      done_.get_future().wait_for(kWait);
    }
    on_loop(loop_, [&] { edge_.reset(); });
    loop_.stop();
    loop_.join();
  }

  void start() {
    started_ = true;
    asio::post(loop_.executor(), [this] {
      asio::co_spawn(loop_.executor(), edge_->start(),
                     asio::bind_cancellation_slot(
                         stop_.slot(), [this](std::exception_ptr) { done_.set_value(); }));
    });
  }
  void open_gate(bool open) { gate_->store(open); }
  CorvaneEdge& edge() { return *edge_; }
  LoopThread& loop() { return loop_; }

 private:
  LoopThread loop_{"edge"};
  std::unique_ptr<CorvaneEdge> edge_;
  std::shared_ptr<std::atomic<bool>> gate_ = std::make_shared<std::atomic<bool>>(true);
  asio::cancellation_signal stop_;
  std::promise<void> done_;
  bool started_ = false;
};

class ConfigSync : public ::testing::Test {
 protected:
  void SetUp() override {
    observable_registry().remove("edge_config");
    service_.on_rest("PATCH", "/api/v1/edges/E1", RestReply{200, "{}"});
    service_.set_on_connect([](ServiceStandIn& s) {
      s.send(Json{{"type", "connected_edge"}, {"payload", {{"edgeId", "E1"}, {"userId", "U1"}}}});
    });
  }
  void TearDown() override { observable_registry().remove("edge_config"); }

  std::shared_ptr<JsonDictionary> record() {
    return observable_registry().get_as<JsonDictionary>("edge_config");
  }
  // A change made on the sidecar's loop, as its `update_edge_config` does.
  void change_from_sidecar(Json changes) {
    on_loop(sidecar_, [&] { record()->update_value(changes); });
    on_loop(sidecar_, [] {});  // the subscriber task has made its decision
  }
  void service_update(Json payload) {
    service_.send(Json{{"type", "edge:config_update"}, {"payload", std::move(payload)}});
  }
  std::vector<testing::RecordedRequest> patches() const {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : service_.rest_requests())
      if (r.method == "PATCH") out.push_back(r);
    return out;
  }
  // Changes "name" to `marker` and waits for its PATCH; everything else sent before it shows.
  std::vector<Json> bodies_up_to(const std::string& marker) {
    change_from_sidecar(Json{{"name", marker}});
    std::vector<Json> bodies;
    eventually([&] {
      bodies.clear();
      for (auto& p : patches()) bodies.push_back(Json::parse(p.body));
      return !bodies.empty() && bodies.back() == Json{{"name", marker}};
    });
    return bodies;
  }
  void connect(EdgeOnLoop& edge) {
    edge.start();
    ASSERT_TRUE(eventually([&] {
      return edge.edge().connected() &&
             on_loop(edge.loop(), [&] { return edge.edge().edge_id(); }) == "E1";
    }));
  }

  ServiceStandIn service_;
  LoopThread sidecar_{"sidecar"};
};

TEST_F(ConfigSync, OnlySyncableChangesAreSentAndOnlyWhileConnected) {
  EdgeOnLoop edge(service_.http_url());
  change_from_sidecar(Json{{"name", "before connecting"}});
  connect(edge);

  change_from_sidecar(
      Json{{"mcp_json", {{"mcpServers", Json::object()}}}, {"status", "ONLINE"}, {"id", "E1"}});
  change_from_sidecar(Json{{"isShellEnabled", true}, {"status", "BUSY"}, {"name", "Desk"}});
  auto bodies = bodies_up_to("m1");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(dump_utf8(bodies[0]), R"({"isShellEnabled":true,"name":"Desk"})");
  for (auto& p : patches()) {
    EXPECT_EQ(p.target, "/api/v1/edges/E1");
    EXPECT_EQ(p.header("x-api-key"), "key-1");
  }

  // While disconnected nothing is sent, and nothing of it later; a reconnection with the same
  // id sends nothing either.
  edge.open_gate(false);
  service_.set_handshake_status(503);
  service_.drop();
  ASSERT_TRUE(eventually([&] { return !edge.edge().connected(); }));
  change_from_sidecar(Json{{"name", "while away"}});
  service_.set_handshake_status(101);
  edge.open_gate(true);
  ASSERT_TRUE(service_.wait_for_connection(2, kWait));
  ASSERT_TRUE(eventually([&] { return edge.edge().connected(); }));
  bodies = bodies_up_to("m2");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1], (Json{{"name", "m1"}}));
}

TEST_F(ConfigSync, ServiceUpdatesAreMergedAndNotSentBack) {
  std::vector<Json> mirrored;  // outlives the edge
  std::mutex m;
  EdgeOnLoop edge(service_.http_url());
  record()->subscribe([&](const Json& d) {
    std::lock_guard lock(m);
    mirrored.push_back(d);
  });
  connect(edge);

  // Before it is accepted the id must match; without one it always is.
  service_update(Json{{"edgeId", "E2"}, {"name", "other edge"}});
  service_update(Json{{"workspacepaths", {"/srv/a"}}, {"name", "From service"}, {"extra", 7}});
  service_update(Json{{"edgeId", "E1"}, {"isFileSystemEnabled", true}});
  ASSERT_TRUE(eventually([&] { return record()->get("isFileSystemEnabled") == true; }));

  auto cfg = record()->safe_value();
  EXPECT_EQ(cfg["name"], "From service");
  EXPECT_EQ(cfg["workspacepaths"], Json::array({"/srv/a"}));
  EXPECT_EQ(cfg["extra"], 7);
  EXPECT_EQ(cfg["edgeId"], "E1");
  EXPECT_EQ(cfg["status"], "OFFLINE");  // untouched
  {
    std::lock_guard lock(m);
    EXPECT_NE(
        std::find(mirrored.begin(), mirrored.end(),
                  Json{{"workspacepaths", {"/srv/a"}}, {"name", "From service"}, {"extra", 7}}),
        mirrored.end());
  }
  auto bodies = bodies_up_to("m1");
  EXPECT_EQ(bodies.size(), 1u);  // only the marker
}

TEST_F(ConfigSync, UpdateNamingAnEdgeBeforeTheIdIsKnownIsIgnored) {
  service_.set_on_connect([](ServiceStandIn& s) {
    s.send(
        Json{{"type", "edge:config_update"}, {"payload", {{"edgeId", "E1"}, {"name", "early"}}}});
    s.send(Json{{"type", "edge:config_update"}, {"payload", {{"ownerId", "O1"}}}});
  });
  EdgeOnLoop edge(service_.http_url());
  edge.start();
  ASSERT_TRUE(eventually([&] { return record()->get("ownerId") == "O1"; }));
  EXPECT_EQ(record()->get("name"), "Name uninitialized");
}

TEST_F(ConfigSync, StartUpFolderIsAddedOnceAfterTheFirstAcceptedUpdate) {
  struct Case {
    const char* name;
    Json listed;
    std::size_t patches;  // before the marker
  };
  for (const auto& c : {Case{"new folder", Json::array({"/srv/a"}), 1},
                        Case{"already listed", Json::array({"/srv/a", "/srv/cli"}), 0}}) {
    SCOPED_TRACE(c.name);
    observable_registry().remove("edge_config");
    ServiceStandIn service;
    service.on_rest("PATCH", "/api/v1/edges/E1", RestReply{200, "{}"});
    service.set_on_connect([](ServiceStandIn& s) {
      s.send(Json{{"type", "connected_edge"}, {"payload", {{"edgeId", "E1"}}}});
    });
    EdgeOnLoop edge(service.http_url(), "/srv/cli");
    edge.start();
    ASSERT_TRUE(eventually([&] { return record() && record()->get("id") == "E1"; }));
    service.send(Json{{"type", "edge:config_update"}, {"payload", {{"workspacepaths", c.listed}}}});
    ASSERT_TRUE(eventually([&] {
      return !on_loop(edge.loop(), [&] { return edge.edge().add_workspace_path().has_value(); });
    }));
    EXPECT_EQ(record()->get("workspacepaths"), Json::array({"/srv/a", "/srv/cli"}));

    // The service drops it again: a second update does not bring it back.
    service.send(
        Json{{"type", "edge:config_update"}, {"payload", {{"workspacepaths", {"/srv/b"}}}}});
    ASSERT_TRUE(
        eventually([&] { return record()->get("workspacepaths") == Json::array({"/srv/b"}); }));

    // The folder's PATCH leaves from the edge's loop, the marker's from the sidecar's: let the
    // first arrive before the marker can overtake it.
    ASSERT_TRUE(eventually([&] {
      std::size_t sent = 0;
      for (auto& r : service.rest_requests()) sent += r.method == "PATCH";
      return sent >= c.patches;
    }));
    on_loop(sidecar_, [&] { record()->update_value(Json{{"name", "marker"}}); });
    std::vector<Json> bodies;
    ASSERT_TRUE(eventually([&] {
      bodies.clear();
      for (auto& r : service.rest_requests())
        if (r.method == "PATCH") bodies.push_back(Json::parse(r.body));
      return !bodies.empty() && bodies.back() == Json{{"name", "marker"}};
    }));
    ASSERT_EQ(bodies.size(), c.patches + 1);
    if (c.patches) {
      EXPECT_EQ(bodies[0], (Json{{"workspacepaths", {"/srv/a", "/srv/cli"}}}));
    }
  }
}

TEST_F(ConfigSync, NewestEdgeTakesOverAndStartsFromTheRecordAsLeft) {
  auto first = std::make_unique<EdgeOnLoop>(service_.http_url());
  connect(*first);
  change_from_sidecar(Json{{"name", "kept"}});
  ASSERT_TRUE(service_.wait_for_rest_requests(1, kWait));

  EdgeOnLoop second(service_.http_url());
  EXPECT_EQ(second.edge().edge_config().config->get_item("name"), "kept");
  // The first edge is still connected, but its subscriber has been replaced by the second's,
  // which has no connection yet: nothing is sent.
  change_from_sidecar(Json{{"name", "unsent"}});
  first.reset();
  connect(second);
  auto bodies = bodies_up_to("m1");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], (Json{{"name", "kept"}}));
}

TEST_F(ConfigSync, ChangingIntoANewFolderSendsTheWorkspaceListOnce) {
  testing::TempDir dir;
  const std::string ws = std::filesystem::canonical(dir.mkdir("ws")).string();
  EdgeOnLoop edge(service_.http_url());
  connect(edge);
  for (const char* request : {"c1", "c2"}) {  // the second names a folder already listed
    service_.send(Json{{"type", "edge:cd"},
                       {"payload", {{"requestId", request}, {"edgeId", "E1"}, {"path", ws}}}});
    auto reply = service_.wait_for_message(
        [&](const Json& m) {
          return m.value("type", "") == "edge:cd_response" && m["payload"]["requestId"] == request;
        },
        kWait);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["payload"]["success"], true);
  }
  // Sent from the edge's loop; the marker below leaves from another and could overtake it.
  ASSERT_TRUE(eventually([&] { return !patches().empty(); }));
  auto bodies = bodies_up_to("m1");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], (Json{{"workspacepaths", {ws}}}));
}

TEST_F(ConfigSync, PatchesReachTheServiceInTheOrderOfTheChanges) {
  EdgeOnLoop edge(service_.http_url());
  connect(edge);
  // One after another from two loops, as the sidecar and the edge both change the record; each
  // subscriber task has run before the next change is made.
  for (int i = 0; i < 10; ++i) {
    LoopThread& loop = i % 2 ? edge.loop() : sidecar_;
    on_loop(loop, [&] { record()->update_value(Json{{"name", "v" + std::to_string(i)}}); });
    on_loop(loop, [] {});
  }
  auto bodies = bodies_up_to("last");
  ASSERT_EQ(bodies.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bodies[i], (Json{{"name", "v" + std::to_string(i)}}));
}

TEST_F(ConfigSync, FailedPatchIsLoggedAndTheLocalValueStays) {
  testing::LogCapture log("corvane-edge");
  service_.on_rest("PATCH", "/api/v1/edges/E1", RestReply{500, "down"});
  EdgeOnLoop edge(service_.http_url());
  connect(edge);
  change_from_sidecar(Json{{"name", "local"}});
  EXPECT_TRUE(log.wait_for(
      "Error updating edge config on server: API request failed with status 500: down", kWait));
  EXPECT_EQ(record()->get("name"), "local");
  EXPECT_EQ(patches().size(), 1u);
}

}  // namespace
}  // namespace corvane
