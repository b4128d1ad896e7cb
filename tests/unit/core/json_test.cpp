#include "core/json.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(JsonDump, ServiceTextIsPureAsciiWithLowerCaseEscapesAndSurrogatePairs) {
  Json v = {{"b", "caf\xC3\xA9"}, {"a", "\xF0\x9F\x94\x97"}};
  EXPECT_EQ(dump_ascii(v), R"({"b":"caf\u00e9","a":"\ud83d\udd17"})");
}

TEST(JsonDump, FrontEndTextKeepsUtf8AndMemberOrder) {
  Json v = {{"z", 1}, {"path", "/home/\xC3\xA9t\xC3\xA9"}};
  EXPECT_EQ(dump_utf8(v), "{\"z\":1,\"path\":\"/home/\xC3\xA9t\xC3\xA9\"}");
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  Json v = std::string("a\xFF" "b");
  EXPECT_EQ(dump_ascii(v), R"("a\ufffdb")");
}

TEST(JsonRepr, PythonLikeRendering) {
  Json v = {{"a", {1, "x", nullptr, true}}, {"b", "it's"}};
  EXPECT_EQ(py_repr(v), R"({'a': [1, 'x', None, True], 'b': 'it\'s'})");
}

TEST(JsonTruthy, EmptyValuesAreFalse) {
  for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""),
                        Json::array(), Json::object()})
    EXPECT_FALSE(truthy(v)) << v.dump();
  for (const Json& v : {Json(true), Json(1), Json("false"), Json({1})}) EXPECT_TRUE(truthy(v));
}

}  // namespace
}  // namespace corvane
