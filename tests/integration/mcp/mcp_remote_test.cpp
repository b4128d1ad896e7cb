// Remote MCP servers over Streamable HTTP (the reference server, our misbehaving one, and a
// server on the v2 SDK that speaks the 2026-07-28 revision), and the 2026-07-28 revision over
// stdio.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "core/text.hpp"
#include "integration/mcp/mcp_client_fixture.hpp"
#include "integration/mcp/mcp_peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;
using mcp::McpClient;

Json remote(const std::string& url, Json headers = Json::object()) {
  Json entry = {{"url", url}};
  if (!headers.empty()) entry["headers"] = std::move(headers);
  return entry;
}

std::string http_script(const char* name) { return node_dir() + "/" + name; }

// Accepts every elicitation with the defaults of the form it was shown.
Json accept_with_defaults(const std::string& method, const Json& params) {
  if (method != "elicitation/create") throw Error("not offered");
  Json content = Json::object();
  Json props =
      get_or(get_or(params, "requestedSchema", Json::object()), "properties", Json::object());
  for (auto it = props.begin(); it != props.end(); ++it)
    if (it->contains("default")) content[it.key()] = (*it)["default"];
  return {{"action", "accept"}, {"content", content}};
}

void offer_elicitation(mcp::ClientOptions& o) {
  o.capabilities = {{"elicitation", Json::object()}};
  o.answer_input = accept_with_defaults;
}

class McpRemoteTest : public McpClientFixture {
 protected:
  // Waits (running the client's loop) until the server has reported `pattern` on its error
  // output `times` times.
  bool server_says(NodeHttpServer& server, const std::string& pattern, std::size_t times = 1,
                   std::chrono::milliseconds limit = 10s) {
    bool ok = run_until(
        io_, [&] { return server.said(pattern) >= times; }, limit);
    if (!ok) ADD_FAILURE() << "server output so far: " << server.process().output();
    return ok;
  }
};

TEST_F(McpRemoteTest, ReferenceServerOverHttpListsAndCallsOnAWarmSession) {
  NodeHttpServer server(everything_http_args(), {"PORT=0"});
  auto client = make({{"everything", remote(server.url())}});
  auto n = names(run_on(io_, client->list_tools()));
  for (const char* expected : {"echo", "get-sum", "trigger-long-running-operation"})
    EXPECT_NE(std::find(n.begin(), n.end(), expected), n.end()) << expected;
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"message", "hi"}}))), "Echo: hi");
  EXPECT_EQ(client->running_server_ids(), std::vector<std::string>{"everything"});
  expect_concurrent_echoes(*client);
}

TEST_F(McpRemoteTest, TlsIsVerifiedAgainstTheTrustedAuthorities) {
  TempDir dir;
  const auto& certs = test_certificates();
  auto cert = dir.write("server.pem", certs.server_cert_pem).string();
  auto key = dir.write("server.key", certs.server_key_pem).string();
  NodeHttpServer plain(everything_http_args(), {"PORT=0"});
  NodeHttpServer tls({http_script("tls_forwarder.mjs"), cert, key, std::to_string(plain.port())});

  auto trusted = make({{"everything", remote(tls.url(true))}}, 20s, 2s,
                      [&](mcp::ClientOptions& o) { o.tls.extra_ca_pem = certs.ca_cert_pem; });
  EXPECT_EQ(first_text(run_on(io_, trusted->call_tool("echo", {{"message", "sealed"}}))),
            "Echo: sealed");

  // An authority nobody trusts: refused before anything is sent.
  auto untrusted = make(
      {{"everything", remote(tls.url(true))}}, 20s, 2s,
      [&](mcp::ClientOptions& o) { o.tls.extra_ca_pem = make_test_certificates().ca_cert_pem; });
  std::string error = failure_of(untrusted->list_tools());
  EXPECT_NE(error.find("TLS handshake failed"), std::string::npos) << error;
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

TEST_F(McpRemoteTest, AReferenceServerThatRestartedGetsANewSession) {
  // The SDK's example servers answer a session they do not know with 400 "No valid session
  // ID"; the request is sent again on a new session, once.
  std::uint16_t port;
  std::shared_ptr<McpClient> client;
  {
    NodeHttpServer first(everything_http_args(), {"PORT=0"});
    port = first.port();
    client = make({{"everything", remote(first.url())}});
    EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"message", "one"}}))),
              "Echo: one");
  }
  NodeHttpServer second(everything_http_args(), {"PORT=" + std::to_string(port)});
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"message", "two"}}))), "Echo: two");
}

class McpSessionLossTest : public McpRemoteTest,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(McpSessionLossTest, ALostSessionIsOpenedAgainAndTheCallGoesThrough) {
  NodeHttpServer server(
      {http_script("misbehaving_http_server.mjs"), std::string("--stale=") + GetParam()});
  auto client = make({{"m", remote(server.url())}});
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"text", "before"}}))), "before");
  ASSERT_TRUE(server_says(server, "initialize session="));
  run_on(io_, client->call_tool("forget", Json::object()));
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"text", "after"}}))), "after");
  EXPECT_TRUE(server_says(server, "initialize session=", 2)) << "a second session";
}

INSTANTIATE_TEST_SUITE_P(Refusals, McpSessionLossTest, ::testing::Values("404", "400"));

TEST_F(McpRemoteTest, ABrokenAnswerStreamIsResumedFromItsLastEvent) {
  NodeHttpServer server({http_script("misbehaving_http_server.mjs")});
  auto client = make({{"m", remote(server.url())}});
  run_on(io_, client->list_tools());
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("drop", Json::object()))), "after the break");
  // The server asked for 300 ms between the break and the resumption.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_TRUE(server_says(server, "dropped the answer stream"));
  EXPECT_TRUE(server_says(server, "GET last-event-id=e[0-9]+"));
}

TEST_F(McpRemoteTest, AModernServersBrokenAnswerStreamSendsTheRequestAgain) {
  // The 2026-07-28 revision resumes nothing: the request goes out again with a new id.
  NodeHttpServer server({http_script("misbehaving_http_server.mjs"), "--modern"});
  auto client = make({{"m", remote(server.url())}});
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("drop", Json::object()))), "after the break");
  ASSERT_TRUE(server_says(server, "drop id=[0-9]+", 2));
  std::vector<std::string> ids;
  for (const auto& l : server.lines("drop id=")) ids.push_back(l);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(McpRemoteTest, ATimedOutCallIsCancelledAndItsStreamClosed) {
  NodeHttpServer server({http_script("misbehaving_http_server.mjs"), "--json"});
  auto client = make({{"m", remote(server.url())}}, 500ms);
  std::string error = failure_of(client->call_tool("hang", Json::object()));
  EXPECT_NE(error.find("did not answer 'tools/call' within 0.5 s"), std::string::npos) << error;
  EXPECT_TRUE(server_says(server, "cancelled id=[0-9]+"));
  EXPECT_TRUE(server_says(server, "stream closed id=[0-9]+"));
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"text", "still here"}}))),
            "still here");
}

struct HostileCase {
  const char* tool;
  const char* error;  // part of the call's failure
  // Reading 11 MiB under the sanitizers on a loaded machine takes seconds.
  std::chrono::seconds limit = 15s;
};

class McpHostileServerTest : public McpRemoteTest,
                             public ::testing::WithParamInterface<HostileCase> {};

// What a broken or hostile server sends fails that one call, within bounds, and the next call
// works.
TEST_P(McpHostileServerTest, FailsTheCallWithinBoundsAndServesTheNext) {
  NodeHttpServer server({http_script("misbehaving_http_server.mjs")});
  auto client = make({{"m", remote(server.url())}}, GetParam().limit);
  run_on(io_, client->list_tools());
  std::string error = failure_of(client->call_tool(GetParam().tool, Json::object()));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"text", "next"}}))), "next");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, McpHostileServerTest,
    ::testing::Values(HostileCase{"huge-json", "sent a message larger than 10485760 bytes"},
                      HostileCase{"huge-event", "sent a message larger than 10485760 bytes"},
                      HostileCase{"endless-line", "sent a message larger than 10485760 bytes"},
                      HostileCase{"garbage", "Lost the connection to MCP server 'm'"},
                      HostileCase{"stall", "did not answer 'tools/call' within 3 s", 3s}),
    [](const auto& info) {
      std::string n = info.param.tool;
      std::erase(n, '-');
      return n;
    });

TEST_F(McpRemoteTest, AnAnswerWithALoneSurrogateIsRepairedNotLost) {
  NodeHttpServer server({http_script("misbehaving_http_server.mjs")});
  auto client = make({{"m", remote(server.url())}}, 5s);
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("surrogate", Json::object()))),
            "cut \xEF\xBF\xBD");
}

TEST_F(McpRemoteTest, ADeeplyNestedAnswerNeitherCrashesNorHoldsUpTheNextCall) {
  NodeHttpServer server({http_script("misbehaving_http_server.mjs")});
  auto client = make({{"m", remote(server.url())}}, 5s);
  bool done = false;
  asio::co_spawn(io_, client->call_tool("deep", Json::object()),
                 [&](std::exception_ptr, Json) { done = true; });
  ASSERT_TRUE(run_until(io_, [&] { return done; }));
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"text", "next"}}))), "next");
}

TEST_F(McpRemoteTest, ServerMessagesArriveOnItsOwnStreamAndClosingDeletesTheSession) {
  NodeHttpServer server({http_script("misbehaving_http_server.mjs")});
  auto client = make({{"m", remote(server.url())}});
  run_on(io_, client->list_tools());
  ASSERT_TRUE(server_says(server, "GET last-event-id=$"));
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("notify", Json::object()))), "notified");
  EXPECT_TRUE(
      run_until(io_, [&] { return notifications("notifications/tools/list_changed") == 1; }));
  client.reset();
  EXPECT_TRUE(server_says(server, "DELETE session=[0-9a-f-]+"));
}

TEST_F(McpRemoteTest, AStreamThatEndsAtOnceAskingForNoPauseIsNotReopenedInALoop) {
  NodeHttpServer server({http_script("misbehaving_http_server.mjs"), "--get-retry=0"});
  auto client = make({{"m", remote(server.url())}});
  run_on(io_, client->list_tools());
  ASSERT_TRUE(server_says(server, "GET last-event-id="));
  run_until(
      io_, [] { return false; }, 1s);
  EXPECT_LE(server.said("GET last-event-id="), 6u) << "reopened without a pause";
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"text", "still"}}))), "still");
}

TEST_F(McpRemoteTest, AFloodOfServerRequestsIsAnsweredOverFewConnections) {
  NodeHttpServer server({http_script("misbehaving_http_server.mjs")});
  auto client = make({{"m", remote(server.url())}});
  run_on(io_, client->list_tools());
  ASSERT_TRUE(server_says(server, "GET last-event-id=$"));
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("ping-flood", Json::object()))), "flooded");
  Json stats;
  auto answered = [&](int at_least) {
    stats = Json::parse(first_text(run_on(io_, client->call_tool("stats", Json::object()))));
    return stats["pongs"].get<int>() >= at_least;
  };
  EXPECT_TRUE(run_until(
      io_, [&] { return answered(1000); }, 20s))
      << stats.dump();
  // The GET stream, the calls above and the answers' own connection.
  EXPECT_LE(stats["mostOpen"].get<int>(), 6) << stats.dump();
}

TEST_F(McpRemoteTest, HeadersOfTheEntryAreSentAndARefusalNamesThem) {
  NodeHttpServer server({http_script("misbehaving_http_server.mjs"), "--auth=s3cret"});
  auto ok = make({{"m", remote(server.url(), {{"Authorization", "Bearer s3cret"}})}});
  auto seen = Json::parse(first_text(run_on(io_, ok->call_tool("headers", Json::object()))));
  EXPECT_EQ(seen["authorization"], "Bearer s3cret");
  EXPECT_EQ(seen["mcp-method"], "tools/call");
  EXPECT_EQ(seen["mcp-name"], "headers");
  EXPECT_EQ(seen["mcp-protocol-version"], "2025-11-25");
  EXPECT_TRUE(seen.contains("mcp-session-id"));
  EXPECT_NE(seen["accept"].get<std::string>().find("text/event-stream"), std::string::npos);

  auto refused = make({{"m", remote(server.url())}});
  std::string error = failure_of(refused->list_tools());
  EXPECT_NE(error.find("HTTP 401"), std::string::npos) << error;
  EXPECT_NE(error.find("\"headers\""), std::string::npos) << error;
}

TEST_F(McpRemoteTest, AnUnreachableServerFailsAtOnceNamingTheCause) {
  auto refused = make({{"m", remote("http://127.0.0.1:1/mcp")}});
  auto start = std::chrono::steady_clock::now();
  std::string error = failure_of(refused->list_tools());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(error.find("Cannot reach MCP server 'm' at http://127.0.0.1:1/mcp"), std::string::npos)
      << error;
  EXPECT_NE(error.find("refused"), std::string::npos) << error;

  auto unknown = make({{"m", remote("https://no-such-host.invalid/mcp")}});
  error = failure_of(unknown->list_tools());
  EXPECT_NE(error.find("cannot resolve host no-such-host.invalid"), std::string::npos) << error;
}

TEST_F(McpRemoteTest, AServerThatTakesTheConnectionButNeverAnswersFailsAfterTheStartTime) {
  // Connected (the kernel accepts for it), but nothing ever reads the request.
  asio::ip::tcp::acceptor silent(io_, {asio::ip::make_address("127.0.0.1"), 0});
  std::string url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/mcp";
  auto client =
      make({{"m", remote(url)}}, 20s, 2s, [](mcp::ClientOptions& o) { o.startup_timeout = 1s; });
  auto start = std::chrono::steady_clock::now();
  std::string error = failure_of(client->list_tools());
  EXPECT_NE(error.find("did not answer 'server/discover' within 1 s"), std::string::npos) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no second wait for initialize";
}

// The 2026-07-28 revision, served by the v2 SDK over stdio and over HTTP.
class McpModernTest : public McpRemoteTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::shared_ptr<McpClient> connect(const std::function<void(mcp::ClientOptions&)>& adjust = {}) {
    if (std::string(GetParam()) == "http") {
      server_ = std::make_unique<NodeHttpServer>(
          std::vector<std::string>{http_script("v2_echo_server.mjs"), "http"});
      return make({{"v2", remote(server_->url())}}, 20s, 2s, adjust);
    }
    return make({{"v2", node_entry(http_script("v2_echo_server.mjs"), {"stdio"})}}, 20s, 2s,
                adjust);
  }
  void TearDown() override {
    server_.reset();
    McpRemoteTest::TearDown();
  }
  std::unique_ptr<NodeHttpServer> server_;
};

TEST_P(McpModernTest, ToolCallsCarryTheRevisionAndInputRequestsAreAnswered) {
  auto client = connect(offer_elicitation);
  auto n = names(run_on(io_, client->list_tools()));
  EXPECT_EQ(n, (std::vector<std::string>{"echo", "pid", "confirm", "add-tool"}));
  Json result = run_on(io_, client->call_tool("echo", {{"text", "modern"}}));
  EXPECT_EQ(first_text(result), "modern");
  EXPECT_EQ(result["resultType"], "complete") << "only a 2026-07-28 server says so";
  // The server asks for a confirmation first; the retry carries the answer and its state.
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("confirm", Json::object()))),
            "confirmed: {\"sure\":true}");
}

TEST_P(McpModernTest, InputThisClientDoesNotOfferFailsTheCall) {
  auto client = connect();
  std::string error = failure_of(client->call_tool("confirm", Json::object()));
  EXPECT_NE(error.find("elicitation"), std::string::npos) << error;
  EXPECT_EQ(first_text(run_on(io_, client->call_tool("echo", {{"text", "on"}}))), "on");
}

TEST_P(McpModernTest, ToolListChangesArriveOnTheSubscription) {
  auto client = connect();
  run_on(io_, client->list_tools());
  auto before = notifications("notifications/tools/list_changed");
  run_on(io_, client->call_tool("add-tool", {{"name", "extra"}}));
  EXPECT_TRUE(
      run_until(io_, [&] { return notifications("notifications/tools/list_changed") > before; }));
  auto n = names(run_on(io_, client->list_tools()));
  EXPECT_NE(std::find(n.begin(), n.end(), "extra"), n.end());
}

INSTANTIATE_TEST_SUITE_P(Transports, McpModernTest, ::testing::Values("stdio", "http"));

}  // namespace
}  // namespace corvane::testing
