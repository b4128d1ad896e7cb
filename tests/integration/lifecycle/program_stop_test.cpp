// The ws_sidecar program with an edge running: SIGTERM stops the edge, and with it the shell
// blocks it runs and the MCP servers, with everything they started, before the program exits.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <regex>

#include "integration/lifecycle/lifecycle_fixture.hpp"
#include "integration/mcp/mcp_peers.hpp"
#include "support/program_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

TEST(ProgramStop, SigtermStopsTheEdgeAndItsShellBlocksFirst) {
  ServiceStandIn service;
  service.on_rest("GET", VALIDATE_PATH, {200, R"({"valid":true})"});
  service.on_rest("PATCH", "/api/v1/edges/E1", {200, "{}"});
  service.set_on_connect([](ServiceStandIn& s) { s.send(connected_edge_message()); });

  ProgramProcess program(ws_sidecar_program(), {"--port", "0"});
  auto port = program.wait_for_listening();
  ASSERT_TRUE(port) << program.output();
  auto front = FrontendClient::connect(*port);
  Json reply = front->request("login", Json{{"apiKey", KEY}, {"apiUrl", service.http_url()}});
  ASSERT_EQ(reply["result"]["status"], "validating") << reply.dump();
  ASSERT_TRUE(service.wait_for_connection(1, kWait)) << program.output();

  service.send({{"type", "block:execute"},
                {"payload",
                 {{"blockId", "b1"},
                  {"messageId", "m1"},
                  {"todoId", "t1"},
                  {"content", "echo pid=$$; exec sleep 300"}}}});
  auto started = service.wait_for_message(
      [](const Json& m) {
        return m["type"] == "block:sh_msg_result" &&
               m["payload"]["content"].get<std::string>().find("pid=") != std::string::npos;
      },
      kWait);
  ASSERT_TRUE(started) << program.output();
  std::smatch m;
  std::string text = (*started)["payload"]["content"];
  ASSERT_TRUE(std::regex_search(text, m, std::regex("pid=(\\d+)")));
  const int block_pid = std::stoi(m[1]);
  ASSERT_TRUE(process_running(block_pid));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_TRUE(eventually([&] { return !process_running(block_pid); }, 10s))
      << "the shell block outlived the program";
  EXPECT_TRUE(service.wait_for_disconnection(1, kWait));
  EXPECT_NE(program.output().find("Stopping the edge"), std::string::npos) << program.output();
}

// Ids written one a line into `file`, once it holds `n` of them.
std::vector<int> pids_in(const std::filesystem::path& file, std::size_t n) {
  std::vector<int> pids;
  eventually([&] {
    std::ifstream in(file);
    pids.clear();
    for (int pid; in >> pid;) pids.push_back(pid);
    return pids.size() >= n;
  });
  return pids;
}

TEST(ProgramStop, SigtermLeavesNothingThatTheBlocksAndServersStarted) {
  TempDir dir;
  const auto server_helpers = dir / "server";
  const auto block_helpers = dir / "block";
  const std::string mcp_file = (dir / "mcp.json").string();
  std::ofstream(mcp_file) << Json{{"mcpServers",
                                   {{"mis", misbehaving_entry({"--helpers=" + server_helpers.string()})}}}}
                                 .dump(2);
  ScopedEnv mcp_config("CORVANE_MCP_CONFIG", mcp_file);

  ServiceStandIn service;
  service.on_rest("GET", VALIDATE_PATH, {200, R"({"valid":true})"});
  service.on_rest("PATCH", "/api/v1/edges/E1", {200, "{}"});
  service.set_on_connect([](ServiceStandIn& s) { s.send(connected_edge_message()); });
  ProgramProcess program(ws_sidecar_program(), {"--port", "0"});
  auto port = program.wait_for_listening();
  ASSERT_TRUE(port) << program.output();
  auto front = FrontendClient::connect(*port);
  front->request("login", Json{{"apiKey", KEY}, {"apiUrl", service.http_url()}});
  ASSERT_TRUE(service.wait_for_connection(1, kWait)) << program.output();

  // A block that leaves helpers in its group, in a session of its own, and orphaned; they
  // ignore the hang-up of the block's terminal.
  const std::string f = block_helpers.string();
  service.send({{"type", "block:execute"},
                {"payload",
                 {{"blockId", "b1"},
                  {"content", "trap '' HUP; sleep 1000 >/dev/null 2>&1 & echo $! >> '" + f +
                                  "'; setsid sleep 1000 >/dev/null 2>&1 & echo $! >> '" + f +
                                  "'; sh -c 'setsid sleep 1000 >/dev/null 2>&1 & echo $! >> \"$0\"' '" +
                                  f + "'; wait"}}}});
  std::vector<int> pids = pids_in(server_helpers, 3);
  ASSERT_EQ(pids.size(), 3u) << program.output();
  std::vector<int> block = pids_in(block_helpers, 3);
  ASSERT_EQ(block.size(), 3u) << program.output();
  pids.insert(pids.end(), block.begin(), block.end());
  ASSERT_TRUE(std::all_of(pids.begin(), pids.end(), process_running));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  EXPECT_TRUE(eventually([&] { return std::none_of(pids.begin(), pids.end(), process_running); }, 10s))
      << "something a block or a server started outlived the program";
  for (int pid : pids) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace corvane::testing
