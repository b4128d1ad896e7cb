// OpenRPC service discovery: `rpc.discover` answers the document in api/ with its bytes as they
// are written there, whitespace included, inside an ordinary success reply.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "sidecar/methods.hpp"
#include "support/frontend_client.hpp"
#include "support/sidecar_server.hpp"

namespace corvane::testing {
namespace {

std::string written_document() {
  std::ifstream file(std::string(CORVANE_SOURCE_DIR) + "/api/sidecar.openrpc.json",
                     std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(Discover, AnswersTheDocumentByteForByte) {
  const std::string document = written_document();
  ASSERT_FALSE(document.empty());
  SidecarServer server({}, [](WebSocketSidecar& s) { register_methods(s); });
  auto client = FrontendClient::connect(server.port());

  struct Case {
    const char* name;
    std::string frame;
    bool binary;
    std::string id;  // as the reply writes it
  };
  const Case cases[] = {
      {"numeric id", R"({"jsonrpc":"2.0","method":"rpc.discover","id":1})", false, "1"},
      {"text id, params given",
       R"({"jsonrpc":"2.0","method":"rpc.discover","params":[],"id":"d-1"})", false, R"("d-1")"},
      {"without id", R"({"jsonrpc":"2.0","method":"rpc.discover"})", false, "null"},
      {"binary frame", R"({"method":"rpc.discover","id":{"n":2}})", true, R"({"n":2})"},
  };
  for (const auto& c : cases) {
    if (c.binary)
      client->send_binary(c.frame);
    else
      client->send_text(c.frame);
    auto reply = client->next_raw();
    ASSERT_TRUE(reply) << c.name;
    const std::string expected =
        R"({"jsonrpc":"2.0","id":)" + c.id + R"(,"result":)" + document + "}";
    // The texts are long: say where they part rather than print both.
    const auto [at, _] =
        std::mismatch(reply->begin(), reply->end(), expected.begin(), expected.end());
    EXPECT_TRUE(*reply == expected) << c.name << ": differs from byte " << (at - reply->begin())
                                    << " on: " << std::string(at, reply->end()).substr(0, 80);
    EXPECT_EQ(Json::parse(*reply).at("result"), Json::parse(document)) << c.name;
  }
  // The connection reads on as before.
  EXPECT_EQ(client->request("ping", "after")["result"]["response"], "pong: after");
}

}  // namespace
}  // namespace corvane::testing
