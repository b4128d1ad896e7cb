#include "mcp/client/mcp_types.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mcp/client/environment.hpp"
#include "mcp/client/line_tail.hpp"

namespace corvane::mcp {
namespace {

struct EntryCase {
  const char* name;
  const char* entry;  // JSON
  TransportKind transport;
  const char* error;  // part of `config_error`; "" when the entry is good
};

class ServerEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ServerEntryTest, ReadsTheEntryOrNamesWhatIsWrong) {
  const EntryCase& c = GetParam();
  ServerLaunch launch = server_launch_from_entry("s", Json::parse(c.entry));
  EXPECT_EQ(launch.transport, c.transport);
  if (std::string(c.error).empty())
    EXPECT_EQ(launch.config_error, "");
  else
    EXPECT_NE(launch.config_error.find(c.error), std::string::npos) << launch.config_error;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ServerEntryTest,
    ::testing::Values(
        EntryCase{"Command", R"({"command": "npx", "args": ["-y", "pkg"], "env": {"K": 1}})",
                  TransportKind::stdio, ""},
        EntryCase{"Url", R"({"url": "https://mcp.example.com/mcp"})", TransportKind::http, ""},
        EntryCase{
            "UrlWithTypeAndHeaders",
            R"({"type": "http", "url": "http://127.0.0.1:8080/mcp", "headers": {"Authorization": "Bearer x", "X-Count": 3}})",
            TransportKind::http, ""},
        EntryCase{"StreamableHttpType", R"({"type": "streamable-http", "url": "https://h/mcp"})",
                  TransportKind::http, ""},
        EntryCase{"Both", R"({"command": "npx", "url": "https://h/mcp"})", TransportKind::http,
                  "has both \"command\" and \"url\""},
        EntryCase{"NotHttp", R"({"url": "ftp://h/mcp"})", TransportKind::http,
                  "is not an http:// or https:// address"},
        EntryCase{"NotAnAddress", R"({"url": "not a url"})", TransportKind::http,
                  "is not a valid address"},
        EntryCase{"NoHost", R"({"url": "https:///mcp"})", TransportKind::http, "names no host"},
        EntryCase{"Credentials", R"({"url": "https://user:pw@h/mcp"})", TransportKind::http,
                  "user name or password"},
        EntryCase{"UrlNotText", R"({"url": 5})", TransportKind::http, "\"url\" is not a text"},
        EntryCase{"OldSseTransport", R"({"type": "sse", "url": "https://h/sse"})",
                  TransportKind::http, "HTTP+SSE"},
        EntryCase{"HttpWithoutUrl", R"({"type": "http"})", TransportKind::http, "has no \"url\""},
        EntryCase{"StdioWithUrl", R"({"type": "stdio", "url": "https://h/mcp"})",
                  TransportKind::http, "is \"stdio\" but"},
        EntryCase{"UnknownType", R"({"type": "ws", "url": "https://h/mcp"})", TransportKind::http,
                  "\"ws\" is not one of"},
        EntryCase{"HeaderLineBreak",
                  R"({"url": "https://h/mcp", "headers": {"X-A": "v\r\nInjected: 1"}})",
                  TransportKind::http, "holds a control character"},
        EntryCase{"HeaderBadName", R"({"url": "https://h/mcp", "headers": {"Bad Name": "v"}})",
                  TransportKind::http, "not a valid HTTP header name"},
        EntryCase{"HeaderOwnedByTheClient",
                  R"({"url": "https://h/mcp", "headers": {"mcp-session-id": "s"}})",
                  TransportKind::http, "set by the MCP client itself"},
        EntryCase{"HeadersNotObject", R"({"url": "https://h/mcp", "headers": ["a"]})",
                  TransportKind::http, "\"headers\" is not an object"},
        EntryCase{"Neither", R"({"args": ["x"]})", TransportKind::stdio, "has no \"command\""},
        EntryCase{"NotObject", R"("npx")", TransportKind::stdio, "not an object"}),
    [](const auto& info) { return info.param.name; });

TEST(ServerEntry, AddressesAreShownWithoutWhatMayHoldAKey) {
  EXPECT_EQ(display_url("https://h.example/mcp"), "https://h.example/mcp");
  EXPECT_EQ(display_url("https://h.example/mcp?key=s3cret&x=1"), "https://h.example/mcp?...");
  EXPECT_EQ(display_url("https://h.example/mcp#frag"), "https://h.example/mcp");
  EXPECT_EQ(display_url("https://me:pw@h.example/mcp?k=1"), "https://h.example/mcp?...");
  EXPECT_EQ(display_url("https://h.example/a@b"), "https://h.example/a@b");
  auto launch = server_launch_from_entry("s", Json::parse(R"({"url": "ftp://h/x?token=s3cret"})"));
  EXPECT_EQ(launch.config_error.find("s3cret"), std::string::npos) << launch.config_error;
}

TEST(ServerEntry, HeadersKeepTheirOrderAndValuesAsText) {
  auto launch = server_launch_from_entry(
      "s", Json::parse(R"({"url": "https://h/mcp", "headers": {"B": "2", "A": 1, "C": null}})"));
  ASSERT_EQ(launch.headers.size(), 2u);
  EXPECT_EQ(launch.headers[0], (std::pair<std::string, std::string>{"B", "2"}));
  EXPECT_EQ(launch.headers[1], (std::pair<std::string, std::string>{"A", "1"}));
}

struct VariableCase {
  const char* name;
  bool passes;
};

class ServerEnvironmentTest : public ::testing::TestWithParam<VariableCase> {};

TEST_P(ServerEnvironmentTest, PassesWhatServersNeedAndNothingOfOurs) {
  EXPECT_EQ(passes_to_server(GetParam().name), GetParam().passes) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Variables, ServerEnvironmentTest,
    ::testing::Values(
        VariableCase{"HOME", true}, VariableCase{"PATH", true}, VariableCase{"USER", true},
        VariableCase{"https_proxy", true}, VariableCase{"HTTPS_PROXY", true},
        VariableCase{"no_proxy", true}, VariableCase{"ALL_PROXY", true}, VariableCase{"LANG", true},
        VariableCase{"LC_ALL", true}, VariableCase{"LC_TIME", true}, VariableCase{"TZ", true},
        VariableCase{"TMPDIR", true}, VariableCase{"DISPLAY", true},
        VariableCase{"WAYLAND_DISPLAY", true}, VariableCase{"DBUS_SESSION_BUS_ADDRESS", true},
        VariableCase{"XDG_RUNTIME_DIR", true}, VariableCase{"SSL_CERT_FILE", true},
        VariableCase{"NODE_EXTRA_CA_CERTS", true}, VariableCase{"REQUESTS_CA_BUNDLE", true},
        VariableCase{"CORVANE_API_KEY", false}, VariableCase{"CORVX_API_KEY", false},
        VariableCase{"CORVANE_MCP_CONFIG", false}, VariableCase{"MCP_CONFIG_PATH", false},
        VariableCase{"AWS_SECRET_ACCESS_KEY", false}, VariableCase{"LD_PRELOAD", false},
        VariableCase{"NODE_OPTIONS", false}, VariableCase{"Https_Proxy", false},
        VariableCase{"LC", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerEnvironment, TheEntrysOwnValuesWinAndMalformedOnesAreSkipped) {
  ServerLaunch launch;
  launch.env = {{"LANG", "C.UTF-8"}, {"API_TOKEN", "t"}};
  auto env = server_environment(
      launch, {"LANG=de_DE.UTF-8", "PATH=/bin", "CORVANE_API_KEY=k", "=x", "NOEQUALS"});
  EXPECT_EQ(env, (std::vector<std::string>{"API_TOKEN=t", "LANG=C.UTF-8", "PATH=/bin"}));
}

TEST(StderrTail, KeepsTheLastLinesEachBounded) {
  LineTail tail(3, 10);
  for (const char* l : {"one", "", "two", "   ", "three", "four", "a line longer than ten bytes"})
    tail.add(l);
  EXPECT_EQ(tail.text(), "three\nfour\na line lon...");
  LineTail invalid(2, 100);
  invalid.add("bad \xff byte");
  EXPECT_EQ(invalid.text(), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace corvane::mcp
