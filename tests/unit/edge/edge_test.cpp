#include "edge/edge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "core/error.hpp"
#include "edge/errors.hpp"
#include "support/log_capture.hpp"

namespace corvane {
namespace {

enum class Raised { nothing, authentication, server, other };

// Runs the edge's message entry on a loop of its own; reports what it raised.
Raised deliver(CorvaneEdge& edge, const std::string& text) {
  asio::io_context io;
  std::exception_ptr failure;
  auto entry = edge.message_entry();  // outlives the call, as in the receive loop
  asio::co_spawn(io, entry(text), [&](std::exception_ptr e) { failure = e; });
  run_loop(io);
  if (!failure) return Raised::nothing;
  try {
    std::rethrow_exception(failure);
  } catch (const AuthenticationError&) {
    return Raised::authentication;
  } catch (const ServerError&) {
    return Raised::server;
  } catch (...) {
    return Raised::other;
  }
}

Config test_config() {
  Config c;
  c.api_url = "localhost:4000";
  c.api_key = "key";
  return c;
}

struct DispatchCase {
  const char* name;
  const char* message;
  Raised raised;
  const char* log_line;  // expected among the records, or ""
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, HandlesOrEndsTheConnection) {
  const auto& c = GetParam();
  testing::LogCapture logs("corvane-edge");
  CorvaneEdge edge(test_config());
  EXPECT_EQ(deliver(edge, c.message), c.raised) << c.name;
  if (*c.log_line) {
    EXPECT_TRUE(logs.contains(c.log_line)) << c.name << ": " << c.log_line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Dispatch,
    ::testing::Values(
        DispatchCase{"unknown type", R"({"type":"block:signal"})", Raised::nothing,
                     "Unknown message type: block:signal"},
        DispatchCase{"no type", R"({"payload":{}})", Raised::nothing, "Unknown message type: None"},
        DispatchCase{"handled type without payload", R"({"type":"block:execute"})", Raised::nothing,
                     ""},
        DispatchCase{"handler's payload not an object", R"({"type":"block:execute","payload":5})",
                     Raised::nothing, ""},
        DispatchCase{"key rejected", R"({"type":"ERROR","payload":{"message":"Invalid API key"}})",
                     Raised::authentication, "Server error: Invalid API key"},
        DispatchCase{"authentication in capitals",
                     R"({"type":"ERROR","payload":{"message":"Authentication failed"}})",
                     Raised::authentication, "Server error: Authentication failed"},
        DispatchCase{"api key in lower case only",
                     R"({"type":"ERROR","payload":{"message":"bad api key"}})", Raised::server,
                     "Server error: bad api key"},
        DispatchCase{"error without message", R"({"type":"ERROR"})", Raised::server,
                     "Server error: Unknown error"},
        DispatchCase{"error payload not an object", R"({"type":"ERROR","payload":"x"})",
                     Raised::other, ""},
        DispatchCase{"not JSON", "hello", Raised::other, ""},
        DispatchCase{"not an object", "[1,2]", Raised::other, ""},
        DispatchCase{"connected payload not an object",
                     R"({"type":"connected_edge","payload":null})", Raised::other, ""},
        DispatchCase{"workspace request payload not an object",
                     R"({"type":"ctx:workspace_request","payload":[]})", Raised::other, ""},
        DispatchCase{"workspace request without path", R"({"type":"ctx:workspace_request"})",
                     Raised::nothing, ""}));

TEST(Edge, ConnectedEdgeStoresTheIdsUntilTheNextOne) {
  CorvaneEdge edge(test_config());
  EXPECT_EQ(deliver(edge, R"({"type":"connected_edge","payload":{"edgeId":"E1","userId":"U1"}})"),
            Raised::nothing);
  EXPECT_EQ(edge.edge_id(), "E1");
  EXPECT_EQ(edge.user_id(), "U1");
  EXPECT_EQ(deliver(edge, R"({"type":"block:signal"})"), Raised::nothing);
  EXPECT_EQ(edge.edge_id(), "E1");
  EXPECT_EQ(deliver(edge, R"({"type":"connected_edge"})"), Raised::nothing);
  EXPECT_EQ(edge.edge_id(), "");
  EXPECT_EQ(edge.user_id(), "");
}

TEST(Edge, MessageEntryCanBeWrapped) {
  CorvaneEdge edge(test_config());
  std::vector<std::string> seen;
  auto previous = edge.message_entry();
  edge.set_message_entry([&seen, previous](std::string text) -> Task<> {
    seen.push_back(text);
    co_await previous(std::move(text));
  });
  EXPECT_EQ(deliver(edge, R"({"type":"connected_edge","payload":{"edgeId":"E9"}})"),
            Raised::nothing);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(edge.edge_id(), "E9");
}

TEST(Edge, FieldsFromTheConfiguration) {
  Config c = test_config();
  c.add_workspace_path = "/w";
  CorvaneEdge edge(c);
  EXPECT_EQ(edge.api_url(), "http://localhost:4000");
  EXPECT_EQ(edge.ws_url(), "ws://localhost:4000/ws/v1/edge");
  EXPECT_EQ(edge.api_key(), "key");
  EXPECT_EQ(edge.add_workspace_path(), "/w");
  EXPECT_FALSE(edge.connected());
  EXPECT_FALSE(edge.fingerprint().has_value());
  EXPECT_NE(edge.mcp_collector(), nullptr) << "every edge has its MCP collector from the start";
  EXPECT_EQ(edge.edge_config().config, observable_registry().get_as<JsonDictionary>("edge_config"));

  // Nothing to send on: dropped without an error.
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, edge.send_response(Json{{"type", "x"}, {"payload", Json::object()}}),
                 [&](std::exception_ptr e) { failure = e; });
  run_loop(io);
  EXPECT_FALSE(failure);
}

}  // namespace
}  // namespace corvane
