#pragma once
// A fixture that builds MCP clients on a loop of the test's own, records what the servers send
// besides answers, and lets every server's shutdown finish before the test ends.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "integration/mcp/mcp_peers.hpp"
#include "mcp/client/mcp_client.hpp"

namespace corvane::testing {

class McpClientFixture : public ::testing::Test {
 protected:
  // Lets the servers' shutdown finish, so no test leaves processes behind.
  void TearDown() override {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline)
      io_.run_one_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(child_pids().empty()) << "server processes left running";
  }

  std::shared_ptr<mcp::McpClient> make(
      Json servers, std::chrono::milliseconds timeout = std::chrono::seconds(20),
      std::chrono::milliseconds grace = std::chrono::seconds(2),
      const std::function<void(mcp::ClientOptions&)>& adjust = {}) {
    mcp::ClientOptions options;
    options.request_timeout = timeout;
    options.startup_timeout = std::chrono::seconds(30);  // a loaded machine may start node slowly
    options.shutdown_grace = grace;
    if (adjust) adjust(options);
    mcp::McpHandlers handlers;
    handlers.on_log = [this](const Json& params, const std::string& server) {
      logs_.push_back({{"server", server}, {"params", params}});
    };
    handlers.on_message = [this](const mcp::ServerMessage& m) { messages_.push_back(m); };
    return std::make_shared<mcp::McpClient>(io_.get_executor(), Json{{"mcpServers", servers}},
                                            handlers, options);
  }

  static std::vector<std::string> names(const std::vector<Json>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.at("name").get<std::string>());
    return out;
  }

  template <typename T>
  std::string failure_of(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    try {
      run_on(io_, std::move(task), limit);
    } catch (const Error& e) {
      return e.what();
    }
    ADD_FAILURE() << "the call did not fail";
    return {};
  }

  // Twenty echo calls in flight at once each get their own answer (server-everything's echo).
  void expect_concurrent_echoes(mcp::McpClient& client) {
    std::vector<std::string> answers(20);
    int done = 0;
    for (int i = 0; i < 20; ++i)
      asio::co_spawn(io_, client.call_tool("echo", {{"message", std::to_string(i)}}),
                     [&, i](std::exception_ptr e, Json r) {
                       answers[i] = e ? "failed" : first_text(r);
                       ++done;
                     });
    ASSERT_TRUE(run_until(io_, [&] { return done == 20; }));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(answers[i], "Echo: " + std::to_string(i));
  }

  // Notifications of `method` the servers sent so far.
  std::size_t notifications(const std::string& method) const {
    std::size_t n = 0;
    for (const auto& m : messages_)
      if (m.kind == mcp::ServerMessage::Kind::notification && m.method == method) ++n;
    return n;
  }

  asio::io_context io_;
  std::vector<Json> logs_;
  std::vector<mcp::ServerMessage> messages_;
};

}  // namespace corvane::testing
