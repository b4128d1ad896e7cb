#include "sidecar/origin_policy.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct OriginCase {
  std::optional<std::string> origin;
  bool allowed;
};

class OriginRules : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginRules, LoopbackAndNonWebOriginsOnly) {
  OriginPolicy policy{"127.0.0.1", {"https://app.example.com", "null-but-not-null"}};
  const auto& c = GetParam();
  std::optional<std::string_view> origin;
  if (c.origin) origin = *c.origin;
  EXPECT_EQ(is_origin_allowed(policy, origin), c.allowed) << c.origin.value_or("(absent)");
}

INSTANTIATE_TEST_SUITE_P(
    Table, OriginRules,
    ::testing::Values(
        OriginCase{std::nullopt, true}, OriginCase{"http://localhost:5173", true},
        OriginCase{"https://LOCALHOST", true}, OriginCase{"http://app.localhost:3000", true},
        OriginCase{"http://127.0.0.1:9529", true}, OriginCase{"http://127.200.3.4", true},
        OriginCase{"http://[::1]:8080", true}, OriginCase{"http://[0:0:0:0:0:0:0:1]", true},
        OriginCase{"file://", true}, OriginCase{"tauri://localhost", true},
        OriginCase{"app://-", true}, OriginCase{"https://app.example.com", true},
        // Any page can produce "null" (sandboxed frames, data: URLs).
        OriginCase{"null", false}, OriginCase{"https://evil.example.com", false},
        OriginCase{"http://localhost.evil.com", false},
        OriginCase{"http://127.0.0.1.evil.com", false},
        OriginCase{"http://127.0.0.1.evil.com:80", false}, OriginCase{"http://localhost/x", false},
        OriginCase{"http://localhost@evil.com", false}, OriginCase{"http://user@localhost", false},
        OriginCase{"http://192.168.1.20:9529", false}, OriginCase{"http://[::2]", false},
        OriginCase{"http://0.0.0.0:9529", false}, OriginCase{"https://app.example.com:8443", false},
        OriginCase{"HTTP://evil.com", false}, OriginCase{"", false}, OriginCase{"::::", false}));

// Any installed browser extension can open a WebSocket to the local port.
struct ExtensionCase {
  std::string origin;
  bool listed;
  bool allowed;
};

class ExtensionOrigins : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionOrigins, RefusedUnlessNamed) {
  const auto& c = GetParam();
  OriginPolicy policy{"127.0.0.1", {"moz-extension://2c127fa4-62c7-7e4f-90e5-472b45eecfdc"}};
  if (c.listed) policy.allowed_origins.push_back(c.origin);
  EXPECT_EQ(is_origin_allowed(policy, std::string_view(c.origin)), c.allowed) << c.origin;
  EXPECT_EQ(check_handshake(policy, std::string_view(c.origin), std::string_view("127.0.0.1:9529")),
            c.allowed ? HandshakeVerdict::accepted : HandshakeVerdict::origin_refused)
      << c.origin;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtensionOrigins,
    ::testing::Values(
        ExtensionCase{"chrome-extension://abcdefghijklmnopabcdefghijklmnop", false, false},
        ExtensionCase{"CHROME-EXTENSION://abcdefghijklmnopabcdefghijklmnop", false, false},
        ExtensionCase{"moz-extension://0b2f6c7e-1a2b-4c3d-9e8f-0123456789ab", false, false},
        ExtensionCase{"safari-web-extension://E5A4C1D2-0000-4000-8000-123456789ABC", false, false},
        ExtensionCase{"safari-extension://com.example.ext-ABCDE12345", false, false},
        ExtensionCase{"ms-browser-extension://Extension_8wekyb3d8bbwe", false, false},
        ExtensionCase{"edge-extension://abc", false, false},
        // Another extension than the one named stays refused.
        ExtensionCase{"moz-extension://2c127fa4-62c7-7e4f-90e5-472b45eecfdd", false, false},
        ExtensionCase{"moz-extension://2c127fa4-62c7-7e4f-90e5-472b45eecfdc", false, true},
        ExtensionCase{"chrome-extension://abcdefghijklmnopabcdefghijklmnop", true, true},
        ExtensionCase{"safari-web-extension://E5A4C1D2-0000-4000-8000-123456789ABC", true, true},
        // Desktop shells keep working.
        ExtensionCase{"tauri://localhost", false, true}, ExtensionCase{"app://-", false, true},
        ExtensionCase{"file://", false, true}, ExtensionCase{"vscode-webview://x", false, true}));

TEST(OriginRules, NullOriginOnlyWhenListed) {
  OriginPolicy policy;
  EXPECT_FALSE(is_origin_allowed(policy, std::string_view("null")));
  policy.allowed_origins.push_back("null");
  EXPECT_TRUE(is_origin_allowed(policy, std::string_view("null")));
}

struct HostCase {
  std::string bind_host;
  std::optional<std::string> host;
  bool allowed;
};

class HostRules : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostRules, LoopbackNamesOrTheBindAddress) {
  const auto& c = GetParam();
  OriginPolicy policy{c.bind_host, {}};
  std::optional<std::string_view> host;
  if (c.host) host = *c.host;
  EXPECT_EQ(is_host_allowed(policy, host), c.allowed)
      << c.host.value_or("(absent)") << " with --host " << c.bind_host;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostRules,
    ::testing::Values(
        HostCase{"127.0.0.1", "127.0.0.1:9529", true},
        HostCase{"127.0.0.1", "localhost:9529", true}, HostCase{"127.0.0.1", "LocalHost", true},
        HostCase{"127.0.0.1", "front.localhost:1", true}, HostCase{"127.0.0.1", "[::1]:9529", true},
        HostCase{"127.0.0.1", "127.9.9.9", true},
        // DNS rebinding: an attacker's name resolving to 127.0.0.1.
        HostCase{"127.0.0.1", "evil.example.com:9529", false},
        HostCase{"127.0.0.1", "192.0.2.5:9529", false}, HostCase{"127.0.0.1", "", false},
        HostCase{"127.0.0.1", std::nullopt, false}, HostCase{"127.0.0.1", "user@localhost", false},
        HostCase{"192.0.2.5", "192.0.2.5:9529", true},
        HostCase{"sidecar.lan", "SIDECAR.lan:9529", true}, HostCase{"::", "[::]:9529", true},
        HostCase{"192.0.2.5", "192.0.2.6:9529", false}));

TEST(HandshakeVerdict, OriginIsJudgedBeforeHost) {
  OriginPolicy policy;
  EXPECT_EQ(
      check_handshake(policy, std::string_view("https://evil.com"), std::string_view("evil.com")),
      HandshakeVerdict::origin_refused);
  EXPECT_EQ(check_handshake(policy, std::nullopt, std::string_view("evil.com")),
            HandshakeVerdict::host_refused);
  EXPECT_EQ(check_handshake(policy, std::nullopt, std::string_view("localhost:1")),
            HandshakeVerdict::accepted);
}

}  // namespace
}  // namespace corvane
