#include "mcp/client/stdio_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <vector>

#include "support/run_to_completion.hpp"

namespace corvane::mcp {
namespace {

// Output handed in without a process goes through the same splitting and handling as output
// read from one: an answer cut across two pieces reaches its request, a line that is not JSON is
// reported, and a server's own notification is handed on.
TEST(StdioLink, TakenOutputIsHandledLikeReadOutput) {
  asio::io_context io;
  std::vector<ServerMessage> messages;
  McpHandlers handlers;
  handlers.on_message = [&](const ServerMessage& m) { messages.push_back(m); };
  auto link = std::make_shared<StdioLink>(io.get_executor(), "s", handlers, ClientOptions{});
  auto feed = [&]() -> Task<> {
    // Spawned from the requesting task, it runs at once: let the request go out first.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    link->take_output("not json\r\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/x\"}\n");
    link->take_output(R"({"jsonrpc":"2.0","id":1,"res)");
    link->take_output("ult\":{\"tools\":[]}}\n");
    co_return;
  };
  auto exchange = [&]() -> Task<Json> {
    asio::co_spawn(co_await asio::this_coro::executor, feed(), asio::detached);
    co_return co_await link->call("tools/list", Json::object(), std::chrono::seconds(10), false);
  };
  EXPECT_EQ(testing::run_to_completion(io, exchange()), (Json{{"tools", Json::array()}}));
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].kind, ServerMessage::Kind::error);
  EXPECT_EQ(messages[0].error_kind, "ParseError");
  EXPECT_NE(messages[0].error_text.find("not json"), std::string::npos);
  EXPECT_EQ(messages[1].method, "notifications/x");
}

}  // namespace
}  // namespace corvane::mcp
