// Shell blocks through a real edge: the service stand-in sends the requests over the edge's
// WebSocket and receives the block's messages in order; stopping the edge stops its blocks.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "core/json.hpp"
#include "edge/edge.hpp"
#include "platform/process.hpp"
#include "support/service_stand_in.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::ServiceStandIn;

constexpr auto kWait = 20s;

class ShellBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.api_url = service_.http_url();
    config.api_key = "test-key";
    EdgeOptions options;
    options.sleep = [](std::chrono::milliseconds) -> Task<> { co_return; };
    edge_ = std::make_unique<CorvaneEdge>(config, std::move(options));
    asio::post(loop_.executor(), [this] {
      asio::co_spawn(loop_.executor(), edge_->start(),
                     asio::bind_cancellation_slot(stop_.slot(),
                                                  [this](std::exception_ptr) { done_.set_value(); }));
    });
    ASSERT_TRUE(service_.wait_for_connection(1, kWait));
  }

  void TearDown() override {
    stop_edge();
    loop_.stop();
    loop_.join();
  }

  bool stop_edge() {
    if (stopped_) return true;
    asio::post(loop_.executor(), [this] { stop_.emit(asio::cancellation_type::terminal); });
    stopped_ = done_.get_future().wait_for(kWait) == std::future_status::ready;
    return stopped_;
  }

  std::vector<Json> of_block(const std::string& block) {
    std::vector<Json> out;
    for (const auto& m : service_.received())
      if (m.is_object() && m["payload"]["blockId"] == block) out.push_back(m);
    return out;
  }

  ServiceStandIn service_;
  LoopThread loop_{"edge-test"};
  std::unique_ptr<CorvaneEdge> edge_;
  asio::cancellation_signal stop_;
  std::promise<void> done_;
  bool stopped_ = false;
};

TEST_F(ShellBlocks, ExecuteAndTypeIntoABlockOverTheConnection) {
  service_.send({{"type", "block:execute"},
                 {"payload",
                  {{"blockId", "b1"},
                   {"messageId", "m1"},
                   {"todoId", "t1"},
                   {"content", "echo ready; read x; echo \"got $x\""}}}});
  ASSERT_TRUE(service_.wait_for_message(
      [](const Json& m) { return m["type"] == "block:sh_msg_result"; }, kWait));
  service_.send({{"type", "block:keyboard"},
                 {"payload", {{"blockId", "b1"}, {"todoId", "t1"}, {"content", "yes"}}}});
  ASSERT_TRUE(service_.wait_for_type("block:sh_done", kWait));
  std::vector<std::string> seen;
  for (const auto& m : of_block("b1"))
    seen.push_back(m["type"].get<std::string>() + " " +
                   (m["type"] == "block:sh_msg_result" ? m["payload"]["content"].dump()
                    : m["type"] == "block:sh_done"     ? m["payload"]["return_code"].dump()
                                                       : m["payload"]["mode"].dump()));
  EXPECT_EQ(seen, (std::vector<std::string>{"block:sh_msg_start \"execute\"",
                                            "block:sh_msg_result \"ready\\n\"",
                                            "block:sh_msg_result \"got yes\\n\"",
                                            "block:sh_done 0"}));
}

TEST_F(ShellBlocks, RefreshIsAnswered) {
  service_.send({{"type", "block:refresh"}, {"payload", {{"blockId", "b2"}, {"todoId", "t2"}}}});
  auto reply = service_.wait_for_type("block:sh_msg_result", kWait);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["payload"],
            (Json{{"todoId", "t2"}, {"messageId", ""}, {"blockId", "b2"}, {"content", "REFRESHING"}}));
}

TEST_F(ShellBlocks, StoppingTheEdgeStopsItsBlocks) {
  service_.send({{"type", "block:execute"},
                 {"payload",
                  {{"blockId", "b3"},
                   {"content", "trap '' INT; sleep 30 & echo $$; wait"},
                   {"timeout", 600}}}});
  auto first = service_.wait_for_type("block:sh_msg_result", kWait);
  ASSERT_TRUE(first);
  int pgid = std::atoi((*first)["payload"]["content"].get<std::string>().c_str());
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(platform::group_alive(pgid));
  ASSERT_TRUE(stop_edge());
  EXPECT_FALSE(platform::group_alive(pgid));
  platform::signal_group(pgid, SIGKILL);
}

}  // namespace
}  // namespace corvane
