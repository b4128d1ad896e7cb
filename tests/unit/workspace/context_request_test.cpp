#include "workspace/context_request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_session.hpp"
#include "support/log_capture.hpp"
#include "support/run_to_completion.hpp"
#include "temp_tree.hpp"
#include "wire/messages.hpp"

namespace corvane::testing {
namespace {

class WorkspaceRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.write("ws/a.py");
    t.write("ws/notes.bin");
    t.write("ws/node_modules/x.js");
    t.write("ws2/b.py");
    t.write("outside/c.py");
    session.use_edge_config({{"workspacepaths", {t.path("ws")}}});
  }

  Json request(Json payload) {
    testing::run_to_completion(handle_ctx_workspace_request(std::move(payload), session));
    EXPECT_EQ(session.sent.size(), 1u);
    return session.sent.empty() ? Json() : session.sent.back();
  }

  static Json empty_reply(const Json& request_id, const Json& user_id, const Json& agent_id) {
    return wire::workspace_result_msg(request_id, user_id, agent_id, Json::array(), Json::array(),
                                      Json::array());
  }

  TempTree t;
  FakeSession session;
  LogCapture logs{"corvane-edge"};
};

TEST_F(WorkspaceRequest, RepliesWithTheScanOfAFolderInsideAWorkspace) {
  auto reply =
      request({{"userId", "U7"}, {"agentId", "A3"}, {"path", t.path("ws")}, {"requestId", "R1"}});
  EXPECT_EQ(reply, wire::workspace_result_msg("R1", "U7", "A3", Json::array({t.path("ws/a.py")}),
                                              Json::array({t.path("ws/notes.bin")}),
                                              Json::array({t.path("ws/node_modules")})));
  EXPECT_TRUE(logs.contains("Workspace context request received for path: " + t.path("ws")));
}

TEST_F(WorkspaceRequest, RefusedPathsGetEmptyListsAndTheReasonIsLogged) {
  t.link(t.path("outside"), "ws/escape");
  struct Case {
    Json path;
    std::string logged;  // the error line's text after "Error processing workspace request: "
  };
  for (const auto& c : {
           Case{t.path("outside"), "Access to path '" + t.path("outside") + "' is not allowed"},
           Case{t.path("ws2"), "Access to path '" + t.path("ws2") + "' is not allowed"},
           Case{t.path("ws/escape"), "Access to path '" + t.path("ws/escape") + "' is not allowed"},
           Case{t.path("ws/../outside"),
                "Access to path '" + t.path("ws/../outside") + "' is not allowed"},
           Case{42, "'path' must be text, got 42"},
           // Null is the default, the edge's current folder, which is no workspace here.
           Case{nullptr, "Access to path '.' is not allowed"},
       }) {
    session.sent.clear();
    auto reply = request({{"path", c.path}, {"requestId", 9}, {"userId", "U"}, {"agentId", "A"}});
    EXPECT_EQ(reply, empty_reply(9, "U", "A")) << c.path;
    EXPECT_TRUE(logs.contains("Error processing workspace request: " + c.logged)) << c.path;
  }
}

// Reads refuse what a link takes out of the workspaces and the sync never sends it: the listing
// does not offer it either.
TEST_F(WorkspaceRequest, WhatLinksTakeOutOfTheWorkspacesIsNotListed) {
  t.link(t.path("outside"), "ws/escape");
  t.link(t.path("outside/c.py"), "ws/peek.py");
  t.link(t.path("outside"), "ws/node_modules/more");
  auto reply = request({{"path", t.path("ws")}, {"requestId", "R1"}});
  EXPECT_EQ(reply, wire::workspace_result_msg("R1", "", "", Json::array({t.path("ws/a.py")}),
                                              Json::array({t.path("ws/notes.bin")}),
                                              Json::array({t.path("ws/node_modules")})));
  // The same for a path given relative to the edge's folder.
  ScopedCwd cwd(t.path("ws"));
  session.sent.clear();
  reply = request({{"path", "."}});
  EXPECT_EQ(reply, wire::workspace_result_msg(nullptr, "", "", Json::array({"./a.py"}),
                                              Json::array({"./notes.bin"}),
                                              Json::array({"./node_modules"})));
}

TEST_F(WorkspaceRequest, MissingFolderInsideAWorkspaceIsEmptyWithoutAnError) {
  auto reply = request({{"path", t.path("ws/not-there")}, {"requestId", "R2"}});
  EXPECT_EQ(reply, empty_reply("R2", "", ""));
  for (const auto& r : logs.records()) EXPECT_LT(r.level, spdlog::level::err) << r.message;
}

TEST_F(WorkspaceRequest, DefaultsScanTheCurrentFolderAsGiven) {
  ScopedCwd cwd(t.path("ws"));
  auto reply = request(Json::object());
  EXPECT_EQ(reply, wire::workspace_result_msg(nullptr, "", "", Json::array({"./a.py"}),
                                              Json::array({"./notes.bin"}),
                                              Json::array({"./node_modules"})));
}

TEST_F(WorkspaceRequest, NoWorkspacesAllowsNothing) {
  session.use_edge_config({{"workspacepaths", Json::array()}});
  auto reply = request({{"path", t.path("ws")}, {"requestId", "R3"}});
  EXPECT_EQ(reply, empty_reply("R3", "", ""));
}

}  // namespace
}  // namespace corvane::testing
