#include "state/edge_config.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_session.hpp"

namespace corvane {
namespace {

class EdgeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { observable_registry().remove("edge_config"); }
  void TearDown() override { observable_registry().remove("edge_config"); }

  // Everything subscribers were told after subscribing.
  void watch(EdgeConfig& cfg) {
    cfg.config->subscribe([this](const Json& d) {
      if (skip_initial_) {
        skip_initial_ = false;
        return;
      }
      told_.push_back(d);
    });
  }
  bool skip_initial_ = true;
  std::vector<Json> told_;
};

TEST_F(EdgeConfigTest, NewRecordHoldsExactlyTheDefaultsInOrder) {
  EdgeConfig cfg;
  EXPECT_EQ(dump_utf8(cfg.config->safe_value()),
            R"({"id":"","name":"Name uninitialized","workspacepaths":[],"installedMCPs":{},)"
            R"("mcp_json":{},"mcp_config_path":null,"ownerId":"","status":"OFFLINE",)"
            R"("isShellEnabled":false,"isFileSystemEnabled":false,"createdAt":null})");
}

TEST_F(EdgeConfigTest, DataFillsKnownKeysOnlyAndLaterHoldersShareTheRecord) {
  EdgeConfig first(Json{{"name", "Desk"}, {"extra", 1}, {"status", "ONLINE"}});
  EXPECT_EQ(first.config->get_item("name"), "Desk");
  EXPECT_EQ(first.config->get_item("status"), "ONLINE");
  EXPECT_FALSE(first.config->contains("extra"));
  EXPECT_EQ(first.config->size(), 11u);

  first.config->update_value(Json{{"name", "X"}, {"fromService", true}},
                             "edge2backend_on_config_change");
  EdgeConfig second(Json{{"name", "ignored"}});
  EXPECT_EQ(second.config, first.config);
  EXPECT_EQ(second.config->get_item("name"), "X");
  EXPECT_EQ(second.config->get_item("status"), "ONLINE");   // untouched by the update
  EXPECT_EQ(second.config->get_item("fromService"), true);  // open record
}

TEST_F(EdgeConfigTest, AddWorkspacePathAppendsExactTextOnce) {
  EdgeConfig cfg(Json{{"workspacepaths", {"/home/u/a"}}});
  watch(cfg);
  EXPECT_FALSE(cfg.add_workspace_path("/home/u/a"));
  EXPECT_TRUE(told_.empty());
  EXPECT_TRUE(cfg.add_workspace_path("/home/u/a/"));  // no normalisation
  EXPECT_TRUE(cfg.add_workspace_path("/home/u/b"));
  EXPECT_EQ(cfg.workspace_paths(),
            (std::vector<std::string>{"/home/u/a", "/home/u/a/", "/home/u/b"}));
  ASSERT_EQ(told_.size(), 2u);
  EXPECT_EQ(told_[1], (Json{{"workspacepaths", {"/home/u/a", "/home/u/a/", "/home/u/b"}}}));
}

TEST_F(EdgeConfigTest, SetMcpJsonTellsOnlyRealChanges) {
  EdgeConfig cfg;
  watch(cfg);
  Json mcp = {
      {"mcpServers", {{"fs", {{"command", "npx"}, {"args", {"x"}}, {"env", Json::object()}}}}}};
  cfg.set_mcp_json(mcp);
  cfg.set_mcp_json(mcp);
  ASSERT_EQ(told_.size(), 1u);
  EXPECT_EQ(told_[0], (Json{{"mcp_json", mcp}}));
  EXPECT_EQ(cfg.config->safe_get("mcp_json"), mcp);
}

TEST_F(EdgeConfigTest, FoldersAddedFromTwoThreadsAreAllKept) {
  EdgeConfig cfg;
  auto add = [&](char who) {
    for (int i = 0; i < 100; ++i)
      cfg.add_workspace_path(std::string("/w/") + who + std::to_string(i));
  };
  std::thread a(add, 'a');
  std::thread b(add, 'b');
  a.join();
  b.join();
  EXPECT_EQ(cfg.workspace_paths().size(), 200u);
}

TEST_F(EdgeConfigTest, FakeSessionGetsAFreshRecordAndReleasesIt) {
  {
    EdgeConfig leftover(Json{{"name", "from an earlier test"}});
    testing::FakeSession session;
    auto& cfg = session.use_edge_config(Json{{"workspacepaths", {"/ws"}}});
    EXPECT_EQ(&session.edge_config(), &cfg);
    EXPECT_EQ(cfg.config->get_item("name"), "Name uninitialized");
    EXPECT_EQ(cfg.workspace_paths(), std::vector<std::string>{"/ws"});
  }
  EXPECT_EQ(observable_registry().get("edge_config"), nullptr);
}

}  // namespace
}  // namespace corvane
