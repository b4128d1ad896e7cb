#include "wire/jsonrpc.hpp"

#include <gtest/gtest.h>

namespace corvane::rpc {
namespace {

// A result given as text goes into the reply as it stands, and the reply reads back as the one
// the same result would give as a value; written compactly, it is byte for byte that reply.
TEST(SuccessReplyText, HoldsTheResultTextAsItStands) {
  const Json ids[] = {1, "a-1", nullptr, Json{{"k", Json::array({1, "zoë"})}}, -7};
  const std::string results[] = {
      "{\n  \"openrpc\": \"1.3.2\",\n  \"info\": {\"title\": \"café ☕\"}\n}\n",
      "[1, 2,\t3]",
      "\"text with \\\"quotes\\\" and \\u00e9\"",
      "null",
  };
  for (const auto& id : ids) {
    for (const auto& result : results) {
      const std::string text = success_reply_text(id, result);
      const std::string prefix = R"({"jsonrpc":"2.0","id":)" + dump_utf8(id) + R"(,"result":)";
      EXPECT_EQ(text, prefix + result + "}");
      EXPECT_EQ(Json::parse(text), success_reply(id, Json::parse(result))) << text;
      const std::string compact = dump_utf8(Json::parse(result));
      EXPECT_EQ(success_reply_text(id, compact), dump_utf8(success_reply(id, Json::parse(result))));
    }
  }
}

}  // namespace
}  // namespace corvane::rpc
