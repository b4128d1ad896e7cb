// A running sidecar and edge against input no message should carry and an edge that will not
// stop: nesting bombs from the service and in the MCP file, and a previous edge that ignores
// its cancellation while a later login or the stop waits for it.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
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

std::string case_name(const ::testing::TestParamInfo<NestingCase>& info) { return info.param.name; }

const auto nesting_cases = ::testing::Values(NestingCase{"AtTheBound", MAX_JSON_DEPTH, true},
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

// Pauses between connection attempts that ignore the edge's stop until the test releases them:
// an edge waiting in one does not end when it is cancelled.
struct StuckPauses {
  std::mutex mutex;
  bool released = false;
  // Weak: a pause that is never released goes with its loop.
  std::vector<std::weak_ptr<asio::steady_timer>> timers;

  std::size_t started() {
    std::lock_guard lock(mutex);
    return timers.size();
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    for (auto& weak : timers)
      if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
};

Task<> stuck_pause(std::shared_ptr<StuckPauses> pauses) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(pauses->mutex);
    if (pauses->released) co_return;
    pauses->timers.push_back(timer);
  }
  boost::system::error_code ignored;
  co_await timer->async_wait(asio::bind_cancellation_slot(
      asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ignored)));
}

class StuckEdgeTest : public LifecycleTest {
 protected:
  static constexpr auto kStopLimit = 500ms;

  // Logs in; the service then drops the edge, which gets stuck in its pause before the next
  // attempt.
  void start_stuck_edge() {
    server_->on_loop([this] {
      LifecycleOptions options;
      options.edge.sleep = [p = pauses_](std::chrono::milliseconds) { return stuck_pause(p); };
      options.edge_stop_limit = kStopLimit;
      lifecycle().set_options(std::move(options));
    });
    start_connected_edge();
    service_.drop();
    ASSERT_TRUE(eventually([this] { return pauses_->started() == 1 && !edge_connected(); }));
    drain();
  }

  std::size_t stragglers() {
    return server_->on_loop([this] { return lifecycle().straggler_count(); });
  }

  void TearDown() override {
    if (server_) pauses_->release();
    LifecycleTest::TearDown();
  }

  std::shared_ptr<StuckPauses> pauses_ = std::make_shared<StuckPauses>();
};

TEST_F(StuckEdgeTest, ALaterLoginGoesOnPastTheBound) {
  ASSERT_NO_FATAL_FAILURE(start_stuck_edge());
  LogCapture logs("ws_sidecar");
  ASSERT_EQ(login()["status"], "validating");
  // Without the bound this waits for the stuck edge for ever ("Still waiting for the previous
  // edge to stop"), and holds every later login up meanwhile.
  ASSERT_TRUE(wait_event("auth_success"));
  EXPECT_TRUE(
      logs.contains("The previous edge did not stop within 0.5 s; going on without it, "
                    "and it ends on its own thread"));
  EXPECT_TRUE(logs.lines_starting("Still waiting").empty());
  ASSERT_TRUE(service_.wait_for_connection(2, kWait));
  ASSERT_TRUE(eventually([this] { return edge_connected(); }));
  EXPECT_FALSE(server_->on_loop([this] { return lifecycle().edge_lock_held(); }));
  EXPECT_EQ(stragglers(), 1u);

  // Once it gets going again, the stuck edge stops after all and its thread ends.
  pauses_->release();
  EXPECT_TRUE(eventually([this] { return stragglers() == 0; }));
  EXPECT_TRUE(edge_connected());
}

TEST_F(StuckEdgeTest, StoppingEndsWithinTheBound) {
  ASSERT_NO_FATAL_FAILURE(start_stuck_edge());
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  const auto begun = std::chrono::steady_clock::now();
  server_->on_loop([&] {
    asio::co_spawn(server_->sidecar().executor(), lifecycle().stop(),
                   [stopped](std::exception_ptr) { stopped->set_value(); });
  });
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready) << "the stop waits for ever";
  EXPECT_GE(std::chrono::steady_clock::now() - begun, kStopLimit);
  EXPECT_EQ(login()["message"], "The sidecar is stopping");

  // The sidecar then ends, and the stuck edge's thread with it, without its pause ever ending.
  front_.reset();
  server_.reset();
  EXPECT_EQ(pauses_->started(), 1u);
}

}  // namespace
}  // namespace corvane::testing
