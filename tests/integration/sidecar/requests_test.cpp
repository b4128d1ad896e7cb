// Requests from real WebSocket clients: every reply form, binary frames, ordering within a
// connection, concurrency between connections, the frame size limit.

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/error.hpp"
#include "sidecar/methods.hpp"
#include "support/frontend_client.hpp"
#include "support/log_capture.hpp"
#include "support/sidecar_server.hpp"

namespace corvane::testing {
namespace {

// The program's methods plus a few that fail, echo and wait on demand.
class RequestsTest : public ::testing::Test {
 protected:
  RequestsTest()
      : server_({}, [this](WebSocketSidecar& s) {
          register_methods(s);
          s.rpc("fail", [](Json) -> Task<Json> {
            throw Error("boom");
            co_return nullptr;
          });
          s.rpc("echo", [](Json params) -> Task<Json> { co_return params; });
          // "hold" answers once "release" was called, so a test controls when it completes.
          s.rpc("hold", [this](Json) -> Task<Json> {
            auto ex = co_await asio::this_coro::executor;
            gate_ = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await gate_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return "held";
          });
          s.rpc("release", [this](Json) -> Task<Json> {
            if (gate_) gate_->cancel();
            co_return "released";
          });
        }) {}

  ~RequestsTest() override {
    server_.on_loop([this] { gate_.reset(); });
  }

  std::shared_ptr<asio::steady_timer> gate_;  // sidecar loop only
  SidecarServer server_;
};

struct ReplyCase {
  const char* name;
  std::string frame;
  std::string reply;  // exact text, or a prefix when `prefix_only`
  bool prefix_only = false;
};

TEST_F(RequestsTest, EveryReplyFormOnOneConnection) {
  const ReplyCase cases[] = {
      {"ping", R"({"jsonrpc":"2.0","method":"ping","params":"hi","id":7})",
       R"({"jsonrpc":"2.0","id":7,"result":{"response":"pong: hi"}})"},
      {"text id", R"({"method":"ping","params":"x","id":"a-1"})",
       R"({"jsonrpc":"2.0","id":"a-1","result":{"response":"pong: x"}})"},
      {"by position", R"({"jsonrpc":"2.0","method":"ping","params":["hi"],"id":10})",
       R"({"jsonrpc":"2.0","id":10,"result":{"response":"pong: [\"hi\"]"}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"ping","params":"n"})",
       R"({"jsonrpc":"2.0","id":null,"result":{"response":"pong: n"}})"},
      {"not json", "{oops", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"},
      {"empty frame", "", R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})"},
      {"unknown method", R"({"jsonrpc":"2.0","method":"nope","id":3})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method 'nope' not found"}})"},
      {"handler failure", R"({"jsonrpc":"2.0","method":"fail","id":4})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32000,"message":"boom"}})"},
      {"batch", R"([{"jsonrpc":"2.0","method":"ping","id":5}])",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: )", true},
      {"scalar", "42", R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error: )",
       true},
      {"status record", R"({"jsonrpc":"2.0","method":"update_edge_config","params":{},"id":6})",
       R"({"jsonrpc":"2.0","id":6,"result":{"status":"error","message":"Client not initialized"}})"},
      {"unicode as is", R"({"method":"echo","params":{"path":"/home/zoë/café ☕.txt"},"id":8})",
       R"({"jsonrpc":"2.0","id":8,"result":{"path":"/home/zoë/café ☕.txt"}})"},
      {"escaped unicode in, raw out", R"({"method":"echo","params":"caf\u00e9","id":9})",
       R"({"jsonrpc":"2.0","id":9,"result":"café"})"},
  };
  auto client = FrontendClient::connect(server_.port());
  for (const auto& c : cases) {
    client->send_text(c.frame);
    auto reply = client->next_raw();
    ASSERT_TRUE(reply) << c.name;
    if (c.prefix_only)
      EXPECT_EQ(reply->rfind(c.reply, 0), 0u) << c.name << ": " << *reply;
    else
      EXPECT_EQ(*reply, c.reply) << c.name;
  }
}

// `depth` arrays nested around a number.
std::string arrays(std::size_t depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

TEST_F(RequestsTest, NestingPastTheBoundIsAParseErrorAndTheServerGoesOn) {
  const std::string parse_error =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"}})";
  auto client = FrontendClient::connect(server_.port());
  // The request object is one level; its params take the rest up to the bound.
  const std::string at_bound = arrays(MAX_JSON_DEPTH - 1);
  client->send_text(R"({"jsonrpc":"2.0","method":"echo","id":1,"params":)" + at_bound + "}");
  auto reply = client->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["result"], Json::parse(at_bound));
  client->send_text(R"({"jsonrpc":"2.0","method":"echo","id":2,"params":)" +
                    arrays(MAX_JSON_DEPTH) + "}");
  EXPECT_EQ(client->next_raw(), parse_error);
  // A ping whose params are 100,000 nested arrays: about 200 KB.
  client->send_text(R"({"jsonrpc":"2.0","method":"ping","id":3,"params":)" + arrays(100'000) + "}");
  EXPECT_EQ(client->next_raw(), parse_error);
  EXPECT_EQ(client->request("ping", "still here")["result"]["response"], "pong: still here");
}

TEST_F(RequestsTest, EveryRequestIsLoggedAtInfo) {
  LogCapture logs("ws_sidecar");
  auto client = FrontendClient::connect(server_.port());
  client->request("ping", "x");
  client->request("nope");
  std::vector<std::string> received;
  for (const auto& r : logs.records())
    if (r.level == spdlog::level::info && r.message.rfind("Received request: ", 0) == 0)
      received.push_back(r.message);
  EXPECT_EQ(received,
            (std::vector<std::string>{"Received request: ping", "Received request: nope"}));
}

TEST_F(RequestsTest, BinaryFramesHoldRequestsToo) {
  auto client = FrontendClient::connect(server_.port());
  client->send_binary(R"({"jsonrpc":"2.0","method":"ping","params":"bin ✓","id":1})");
  EXPECT_EQ(client->next_reply(),
            (Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"response":"pong: bin ✓"}})")));
  client->send_binary("\xff\xfe not text");
  auto reply = client->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"]["code"], -32700);
}

TEST_F(RequestsTest, OneConnectionInOrderWhileOthersAreServed) {
  auto a = FrontendClient::connect(server_.port());
  auto b = FrontendClient::connect(server_.port());
  a->send_json({{"jsonrpc", "2.0"}, {"method", "hold"}, {"id", 1}});
  a->send_json({{"jsonrpc", "2.0"}, {"method", "ping"}, {"params", "after"}, {"id", 2}});
  // B is answered while A's first request is still running.
  EXPECT_EQ(b->request("ping", "b")["result"]["response"], "pong: b");
  EXPECT_FALSE(a->next_reply(50ms)) << "A's second request overtook its first";
  EXPECT_EQ(b->request("release")["result"], "released");
  auto first = a->next_reply();
  auto second = a->next_reply();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["id"], 1);
  EXPECT_EQ((*first)["result"], "held");
  EXPECT_EQ((*second)["id"], 2);
}

TEST(FrameLimit, FrameAboveTheLimitClosesOnlyThatConnection) {
  constexpr std::size_t limit = 64 * 1024;
  ServerOptions options;
  options.max_frame_bytes = limit;
  SidecarServer server({}, {}, options);
  auto big = FrontendClient::connect(server.port());
  auto other = FrontendClient::connect(server.port());
  // Exactly at the limit: read and answered (it is no JSON).
  big->send_text(std::string(limit, ' '));
  auto reply = big->next_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"]["code"], -32700);
  // One byte more: the connection is closed with 1009.
  big->send_text(std::string(limit + 1, ' '));
  EXPECT_EQ(big->wait_closed(), 1009);
  EXPECT_EQ(other->request("ping", "still here")["result"]["response"], "pong: still here");
  EXPECT_TRUE(server.wait_connection_count(1));
}

TEST(FrameLimit, DefaultLimitIs16MiB) {
  SidecarServer server;
  auto big = FrontendClient::connect(server.port());
  // Only the header of a masked text frame announcing 16 MiB + 1 bytes: the length alone is
  // enough for the server to refuse it.
  const std::uint64_t length = 16 * 1024 * 1024 + 1;
  std::string header = {'\x81', '\xff'};
  for (int shift = 56; shift >= 0; shift -= 8)
    header += static_cast<char>((length >> shift) & 0xff);
  header += std::string("\x01\x02\x03\x04", 4);
  big->send_raw(header);
  EXPECT_EQ(big->wait_closed(), 1009);
}

TEST_F(RequestsTest, CompressionIsNotNegotiated) {
  FrontendClientOptions options;
  options.offer_compression = true;
  auto result = FrontendClient::try_handshake(server_.port(), options);
  EXPECT_TRUE(result.upgraded) << result.error;
  EXPECT_EQ(result.extensions, "");
}

}  // namespace
}  // namespace corvane::testing
