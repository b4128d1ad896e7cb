// The ws_sidecar program with an edge running: SIGTERM stops the edge, and with it the shell
// blocks it runs, before the program exits.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "integration/lifecycle/lifecycle_fixture.hpp"
#include "integration/mcp/mcp_peers.hpp"
#include "support/program_process.hpp"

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

}  // namespace
}  // namespace corvane::testing
