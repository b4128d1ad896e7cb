#include "sidecar/methods.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <iterator>

#include "sidecar/api_document.hpp"
#include "sidecar/server.hpp"

namespace corvane {
namespace {

TEST(Methods, RegistryHoldsTheSevenMethodsInOrderThenDiscovery) {
  boost::asio::io_context io;
  WebSocketSidecar sidecar(io.get_executor());
  register_methods(sidecar);
  EXPECT_EQ(
      sidecar.method_names(),
      (std::vector<std::string>{"ping", "login", "register_file_sync_hooks",
                                "register_active_workspaces_hooks", "register_edge_config_hooks",
                                "update_edge_config", "refresh_mcp_config", "rpc.discover"}));
}

// A method added to or dropped from the table without the API document fails here.
TEST(Methods, ApiDocumentDescribesExactlyTheRegisteredMethods) {
  boost::asio::io_context io;
  WebSocketSidecar sidecar(io.get_executor());
  register_methods(sidecar);
  const Json document = Json::parse(api_document());
  std::vector<std::string> documented;
  for (const auto& method : document.at("methods")) documented.push_back(method.at("name"));
  EXPECT_EQ(documented, sidecar.method_names());
}

TEST(Methods, ProgramCarriesTheApiDocumentAsWritten) {
  std::ifstream file(std::string(CORVANE_SOURCE_DIR) + "/api/sidecar.openrpc.json",
                     std::ios::binary);
  ASSERT_TRUE(file);
  const std::string written((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  const std::string_view built = api_document();
  const auto [at, _] = std::mismatch(built.begin(), built.end(), written.begin(), written.end());
  EXPECT_TRUE(built == written) << "the built document differs from byte " << (at - built.begin())
                                << "; rebuild after changing api/sidecar.openrpc.json";
}

TEST(Methods, PingRendersItsParams) {
  struct Case {
    Json params;
    std::string response;
  };
  const Case cases[] = {
      {"hello", "pong: hello"}, {"", "pong: "},   {"héllo ☕", "pong: héllo ☕"},
      {nullptr, "pong: null"},  {42, "pong: 42"}, {Json{{"a", 1}}, "pong: {\"a\":1}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ping(c.params), (Json{{"response", c.response}})) << c.params.dump();
  }
}

TEST(Frames, LoggedFramesAreBoundedAndKeepCredentialsOut) {
  EXPECT_EQ(loggable_frame("{oops"), "{oops");
  std::string long_frame(1000, 'x');
  auto logged = loggable_frame(long_frame);
  EXPECT_EQ(logged, std::string(200, 'x') + "... (1000 bytes)");
  auto secret = loggable_frame(R"({"method":"login","params":{"apiKey":"sk-123")");
  EXPECT_EQ(secret.find("sk-123"), std::string::npos);
  EXPECT_NE(secret.find("bytes"), std::string::npos);
  EXPECT_EQ(loggable_frame("\xff\xfe"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvane
