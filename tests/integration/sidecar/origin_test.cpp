// Who may open a connection: the upgrade request's Origin and Host decide, before anything else.

#include <gtest/gtest.h>

#include "support/frontend_client.hpp"
#include "support/sidecar_server.hpp"

namespace corvane::testing {
namespace {

struct HandshakeCase {
  std::optional<std::string> origin;
  std::string host_header;  // "" for "127.0.0.1:{port}"
  int status;               // 101 accepted, 403 refused
};

class Handshakes : public ::testing::TestWithParam<HandshakeCase> {
 protected:
  static void SetUpTestSuite() {
    server_ = new SidecarServer(OriginPolicy{"127.0.0.1", {"https://app.corvane.example"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static SidecarServer* server_;
};
SidecarServer* Handshakes::server_ = nullptr;

TEST_P(Handshakes, AcceptedOrRefusedWith403) {
  const auto& c = GetParam();
  FrontendClientOptions options;
  options.origin = c.origin;
  options.host_header = c.host_header;
  auto result = FrontendClient::try_handshake(server_->port(), options);
  EXPECT_EQ(result.http_status, c.status) << "origin " << c.origin.value_or("(none)") << ", host "
                                          << c.host_header << ": " << result.error;
  EXPECT_EQ(result.upgraded, c.status == 101);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Handshakes,
    ::testing::Values(
        HandshakeCase{std::nullopt, "", 101}, HandshakeCase{"http://localhost:5173", "", 101},
        HandshakeCase{"http://127.0.0.1:1420", "", 101},
        HandshakeCase{"http://[::1]:3000", "", 101}, HandshakeCase{"file://", "", 101},
        HandshakeCase{"tauri://localhost", "", 101},
        HandshakeCase{"https://app.corvane.example", "", 101},
        HandshakeCase{std::nullopt, "localhost:9529", 101}, HandshakeCase{"null", "", 403},
        HandshakeCase{"https://evil.example.com", "", 403},
        HandshakeCase{"http://localhost.evil.example.com", "", 403},
        HandshakeCase{"http://192.168.1.5:9529", "", 403},
        HandshakeCase{std::nullopt, "rebound.evil.example.com:9529", 403},
        HandshakeCase{"http://localhost:5173", "evil.example.com", 403}));

TEST(HandshakeRefusal, RefusedClientsNeverJoinTheFrontEnds) {
  SidecarServer server;
  FrontendClientOptions evil;
  evil.origin = "https://evil.example.com";
  EXPECT_EQ(FrontendClient::try_handshake(server.port(), evil).http_status, 403);
  auto good = FrontendClient::connect(server.port());
  EXPECT_TRUE(server.wait_connection_count(1));
  EXPECT_EQ(good->request("ping", "ok")["result"]["response"], "pong: ok");
}

}  // namespace
}  // namespace corvane::testing
