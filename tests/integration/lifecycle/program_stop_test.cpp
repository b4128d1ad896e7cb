// The ws_sidecar program with an edge running: SIGTERM stops the edge, and with it the shell
// blocks it runs and the MCP servers, with everything they started, before the program exits.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>

#include "integration/lifecycle/lifecycle_fixture.hpp"
#include "integration/mcp/mcp_peers.hpp"
#include "support/program_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

// The ws_sidecar program logged in to the service stand-in, its edge connected.
class ProgramStop : public ::testing::Test {
 protected:
  void start_program() {
    service_.on_rest("GET", VALIDATE_PATH, {200, R"({"valid":true})"});
    service_.on_rest("PATCH", "/api/v1/edges/E1", {200, "{}"});
    service_.set_on_connect([](ServiceStandIn& s) { s.send(connected_edge_message()); });
    program_.emplace(ws_sidecar_program(), std::vector<std::string>{"--port", "0"});
    auto port = program_->wait_for_listening();
    ASSERT_TRUE(port) << program_->output();
    front_ = FrontendClient::connect(*port);
    Json reply = front_->request("login", Json{{"apiKey", KEY}, {"apiUrl", service_.http_url()}});
    ASSERT_EQ(reply["result"]["status"], "validating") << reply.dump();
    ASSERT_TRUE(service_.wait_for_connection(1, kWait)) << program_->output();
  }

  ServiceStandIn service_;
  std::optional<ProgramProcess> program_;
  std::unique_ptr<FrontendClient> front_;
};

TEST_F(ProgramStop, SigtermStopsTheEdgeAndItsShellBlocksFirst) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  service_.send({{"type", "block:execute"},
                 {"payload",
                  {{"blockId", "b1"},
                   {"messageId", "m1"},
                   {"todoId", "t1"},
                   {"content", "echo pid=$$; exec sleep 300"}}}});
  auto started = service_.wait_for_message(
      [](const Json& m) {
        return m["type"] == "block:sh_msg_result" &&
               m["payload"]["content"].get<std::string>().find("pid=") != std::string::npos;
      },
      kWait);
  ASSERT_TRUE(started) << program_->output();
  std::smatch m;
  std::string text = (*started)["payload"]["content"];
  ASSERT_TRUE(std::regex_search(text, m, std::regex("pid=(\\d+)")));
  const int block_pid = std::stoi(m[1]);
  ASSERT_TRUE(process_running(block_pid));

  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0) << program_->output();
  EXPECT_TRUE(eventually([&] { return !process_running(block_pid); }, 10s))
      << "the shell block outlived the program";
  EXPECT_TRUE(service_.wait_for_disconnection(1, kWait));
  EXPECT_NE(program_->output().find("Stopping the edge"), std::string::npos) << program_->output();
}

TEST_F(ProgramStop, SigtermLeavesNothingThatTheBlocksAndServersStarted) {
  TempDir dir;
  const auto server_helpers = dir / "server";
  const std::string f = (dir / "block").string();
  const std::string mcp_file = (dir / "mcp.json").string();
  std::ofstream(mcp_file) << Json{{"mcpServers",
                                   {{"mis",
                                     misbehaving_entry({"--helpers=" + server_helpers.string()})}}}}
                                 .dump(2);
  ScopedEnv mcp_config("CORVANE_MCP_CONFIG", mcp_file);
  ASSERT_NO_FATAL_FAILURE(start_program());

  // A block that leaves helpers in its group, in a session of its own, and orphaned; they
  // ignore the hang-up of the block's terminal.
  service_.send(
      {{"type", "block:execute"},
       {"payload",
        {{"blockId", "b1"},
         {"content", "trap '' HUP; sleep 1000 >/dev/null 2>&1 & echo $! >> '" + f +
                         "'; setsid sleep 1000 >/dev/null 2>&1 & echo $! >> '" + f +
                         "'; sh -c 'setsid sleep 1000 >/dev/null 2>&1 & echo $! >> \"$0\"' '" + f +
                         "'; wait"}}}});
  std::vector<int> pids;
  ASSERT_TRUE(eventually([&] {
    pids = pids_in(server_helpers);
    auto block = pids_in(f);
    pids.insert(pids.end(), block.begin(), block.end());
    return pids.size() == 6;
  })) << program_->output();
  ASSERT_TRUE(std::all_of(pids.begin(), pids.end(), process_running));

  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(), 0) << program_->output();
  EXPECT_TRUE(
      eventually([&] { return std::none_of(pids.begin(), pids.end(), process_running); }, 10s))
      << "something a block or a server started outlived the program";
  for (int pid : pids) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace corvane::testing
