#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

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

// The writers must give exactly nlohmann's own text, which peers and stored files already hold.
std::string reference(const Json& v, bool ascii) {
  return v.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

void expect_same_as_reference(const Json& v) {
  EXPECT_EQ(dump_ascii(v), reference(v, true)) << reference(v, false);
  EXPECT_EQ(dump_utf8(v), reference(v, false)) << reference(v, false);
}

TEST(JsonDump, MatchesTheReferenceWriterOnEveryKindOfString) {
  const std::string cases[] = {
      "",
      "plain text longer than one eight-byte word",
      std::string("nul\0inside", 11),
      "\x01\x1f \b\t\n\f\r \" \\ / \x7f del",
      "caf\xC3\xA9", "\xE2\x82\xAC euro", "\xEF\xBF\xBF", "\xF0\x9F\x94\x97 link",
      "\xF4\x8F\xBF\xBF max",
      "bad \xFF byte", "\xC0\x80 overlong", "\xED\xA0\x80 surrogate", "\xF4\x90\x80\x80 too big",
      "cut \xE2\x82", "cut at end \xF0\x9F\x94", "\x80 lone continuation", "\xC3", "\xC3(",
      "12345678\xC3\xA9" "12345678\"12345678\x01",
  };
  for (const auto& s : cases) {
    expect_same_as_reference(Json(s));
    Json keyed = Json::object();
    keyed[s] = s;
    expect_same_as_reference(keyed);
  }
}

TEST(JsonDump, MatchesTheReferenceWriterOnNestedValuesAndNumbers) {
  Json v = {{"null", nullptr}, {"t", true}, {"f", false}, {"i", -42},
            {"min", std::numeric_limits<std::int64_t>::min()},
            {"u", std::numeric_limits<std::uint64_t>::max()},
            {"floats", {1.0, 0.1, -2.5e-300, 1e300, std::numeric_limits<double>::quiet_NaN()}},
            {"empty", {{"o", Json::object()}, {"a", Json::array()}}},
            {"deep", {{"x", {{"y", {1, "two", {{"z", "\xC3\xA9"}}}}}}}}};
  expect_same_as_reference(v);
}

TEST(JsonDump, MatchesTheReferenceWriterOnRandomBytes) {
  // Bytes drawn mostly from the interesting ranges: controls, quotes, UTF-8 lead and
  // continuation bytes, invalid bytes.
  const unsigned char alphabet[] = {'a', 'Z', ' ', '"', '\\', 0x00, 0x07, 0x1F, 0x7F, 0x80,
                                    0xBF, 0xC2, 0xC3, 0xA9, 0xE0, 0xA0, 0xED, 0x9F, 0xF0,
                                    0x90, 0xF4, 0x8F, 0xFF};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s(rng() % 40, '\0');
    for (auto& c : s) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    expect_same_as_reference(Json(s));
    if (HasFailure()) break;
  }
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
