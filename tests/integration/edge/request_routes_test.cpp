// The folder, file and fixed-reply requests reach their handlers through the edge's dispatch and
// are answered over the connection with the reply type of the side that asked.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include "edge/edge.hpp"
#include "state/observable.hpp"
#include "support/running_edge.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::RunningEdge;
using testing::ServiceStandIn;

constexpr auto kWait = 60s;  // a bound, not a duration: a loaded sanitizer build is slow

class RequestRoutes : public ::testing::Test {
 protected:
  void SetUp() override { observable_registry().remove("edge_config"); }
  void TearDown() override { observable_registry().remove("edge_config"); }

  // Sends one request and answers the payload of the reply of `reply_type`.
  Json ask(const std::string& type, Json payload, const std::string& reply_type) {
    service_.clear_received();
    service_.send(Json{{"type", type}, {"payload", std::move(payload)}});
    auto reply = service_.wait_for_type(reply_type, kWait);
    EXPECT_TRUE(reply.has_value()) << "no " << reply_type << " for " << type;
    return reply ? (*reply)["payload"] : Json::object();
  }

  testing::TempDir dir_;
  ServiceStandIn service_;
};

TEST_F(RequestRoutes, FolderFileAndFixedRequestsAreAnswered) {
  const std::string ws = std::filesystem::canonical(dir_.mkdir("ws")).string();
  dir_.write("ws/a.txt", "alpha\r\n");
  RunningEdge edge(service_.http_url());
  ASSERT_TRUE(service_.wait_for_connection(1, kWait));

  Json cd =
      ask("edge:cd", Json{{"requestId", "c1"}, {"edgeId", "E1"}, {"path", ws}}, "edge:cd_response");
  EXPECT_EQ(cd["success"], true);
  EXPECT_EQ(cd["path"], ws);

  Json saved = ask("block:save",
                   Json{{"blockId", "b1"},
                        {"todoId", "t1"},
                        {"filepath", "b.txt"},
                        {"rootPath", ws},
                        {"content", "beta"},
                        {"requestId", "s1"}},
                   "block:save_result");
  EXPECT_EQ(saved["result"], "SUCCESS");
  EXPECT_EQ(dir_.read("ws/b.txt"), "beta");

  Json agent_read =
      ask("file:chunk_request", Json{{"path", "a.txt"}, {"rootPath", ws}}, "file:chunk_result");
  EXPECT_EQ(agent_read["content"], "alpha\n");
  Json front_read = ask("frontend:file_chunk_request", Json{{"path", "b.txt"}, {"rootPath", ws}},
                        "frontend:file_chunk_result");
  EXPECT_EQ(front_read["content"], "beta");

  Json folders = ask("edge:get_folders", Json{{"requestId", "g1"}, {"path", ws + "/"}},
                     "edge:get_folders_response");
  EXPECT_EQ(folders["files"], (Json{ws + "/a.txt", ws + "/b.txt"}));
  Json listed = ask("edge:dir", Json{{"path", ws}, {"todoId", "t1"}}, "edge:dir_response");
  EXPECT_EQ(listed["paths"].size(), 2u);

  Json task =
      ask("task_action:new", Json{{"taskId", "k1"}, {"edgeId", "E1"}}, "task_action:update");
  EXPECT_EQ(task["status"], "started");
  Json julia =
      ask("ctx:julia_request", Json{{"requestId", "j1"}, {"todoId", "t1"}}, "ctx:julia_result");
  EXPECT_EQ(julia["messageId"], "j1");
}

}  // namespace
}  // namespace corvane
