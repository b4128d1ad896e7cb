// The ws_sidecar program itself: start-up, serving, Ctrl+C / SIGTERM, failure to start.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>

#include "support/frontend_client.hpp"
#include "support/program_process.hpp"

namespace corvane::testing {
namespace {

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ws_sidecar_program())) GTEST_SKIP() << "ws_sidecar is not built";
  }
};

TEST_F(ProgramTest, ServesUntilStoppedAndExitsZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    ProgramProcess program(ws_sidecar_program(), {"--port", "0"});
    ASSERT_TRUE(
        program.wait_for_line(std::regex("Starting WebSocket sidecar on 127\\.0\\.0\\.1:0")))
        << program.output();
    auto port = program.wait_for_listening();
    ASSERT_TRUE(port) << program.output();
    {
      auto client = FrontendClient::connect(*port);
      EXPECT_EQ(client->request("ping", "p")["result"]["response"], "pong: p");
      program.signal(sig);
      EXPECT_TRUE(client->wait_closed()) << "connections end with the program";
    }
    EXPECT_EQ(program.wait_exit(), 0) << program.output();
    EXPECT_NE(program.output().find("Server stopped by user"), std::string::npos);
  }
}

// The first stack trace a process resolves loads its symbol tables, most of a second in this
// build: the log line waits for that on a worker, never the loop.
TEST_F(ProgramTest, TheFirstStackTraceDoesNotHoldUpTheLoop) {
  ProgramProcess program(ws_sidecar_program(), {"--port", "0"});
  auto port = program.wait_for_listening();
  ASSERT_TRUE(port) << program.output();
  auto failing = FrontendClient::connect(*port);
  auto other = FrontendClient::connect(*port);
  const std::regex logged("Error processing message: a request must be a JSON object.*");
  failing->send_text("[]");
  EXPECT_EQ(other->request("ping", "meanwhile")["result"]["response"], "pong: meanwhile");
  EXPECT_FALSE(program.wait_for_line(logged, std::chrono::milliseconds(10)))
      << "the other front end waited for the trace";
  EXPECT_EQ((*failing->next_reply())["error"]["code"], -32603);
  ASSERT_TRUE(program.wait_for_line(logged)) << program.output();
  EXPECT_TRUE(program.wait_for_line(std::regex("Stacktrace:"))) << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

TEST_F(ProgramTest, AFailureLoggedJustBeforeTheStopKeepsItsLine) {
  ProgramProcess program(ws_sidecar_program(), {"--port", "0"});
  auto port = program.wait_for_listening();
  ASSERT_TRUE(port) << program.output();
  {
    auto client = FrontendClient::connect(*port);
    client->send_text("[]");
    ASSERT_TRUE(client->next_reply());
    program.signal(SIGTERM);
  }
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
  const std::string output = program.output();
  const auto line = output.find("Error processing message: a request must be a JSON object");
  ASSERT_NE(line, std::string::npos) << output;
  EXPECT_NE(output.find("Stacktrace:", line), std::string::npos) << output;
}

TEST_F(ProgramTest, ExitsOneWhenTheServerCannotOpen) {
  ProgramProcess program(ws_sidecar_program(), {"--host", "192.0.2.1", "--port", "0"});
  EXPECT_EQ(program.wait_exit(), 1) << program.output();
  EXPECT_NE(program.output().find("Server error: "), std::string::npos) << program.output();
}

TEST_F(ProgramTest, DevelopmentBuildDefaultsToPort9529) {
  ProgramProcess program(ws_sidecar_program(), {});
  EXPECT_TRUE(
      program.wait_for_line(std::regex("Starting WebSocket sidecar on 127\\.0\\.0\\.1:9529$")))
      << program.output();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0) << program.output();
}

// The Host check names the address but does not keep the network out: the help says so.
TEST_F(ProgramTest, HelpSaysWhatANonLoopbackHostOpens) {
  // Help goes to standard output; only the error output is kept.
  ProgramProcess program("/bin/sh", {"-c", "exec \"$0\" --help >&2", ws_sidecar_program()});
  EXPECT_EQ(program.wait_exit(), 0);
  std::string help = program.output();
  std::replace(help.begin(), help.end(), '\n', ' ');
  help = std::regex_replace(help, std::regex(" +"), " ");
  EXPECT_NE(help.find("with a non-loopback address, any program that can reach that address over "
                      "the network may connect and log in"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("browser extensions still need --allowed-origin"), std::string::npos) << help;
}

TEST_F(ProgramTest, RefusesPortsOutOfRange) {
  ProgramProcess program(ws_sidecar_program(), {"--port", "70000"});
  EXPECT_NE(program.wait_exit(), 0);
}

}  // namespace
}  // namespace corvane::testing
