#include "core/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>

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
  Json v = std::string(
      "a\xFF"
      "b");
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
      "caf\xC3\xA9",
      "\xE2\x82\xAC euro",
      "\xEF\xBF\xBF",
      "\xF0\x9F\x94\x97 link",
      "\xF4\x8F\xBF\xBF max",
      "bad \xFF byte",
      "\xC0\x80 overlong",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 too big",
      "cut \xE2\x82",
      "cut at end \xF0\x9F\x94",
      "\x80 lone continuation",
      "\xC3",
      "\xC3(",
      "12345678\xC3\xA9"
      "12345678\"12345678\x01",
  };
  for (const auto& s : cases) {
    expect_same_as_reference(Json(s));
    Json keyed = Json::object();
    keyed[s] = s;
    expect_same_as_reference(keyed);
  }
}

TEST(JsonDump, MatchesTheReferenceWriterOnNestedValuesAndNumbers) {
  Json v = {{"null", nullptr},
            {"t", true},
            {"f", false},
            {"i", -42},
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
  const unsigned char alphabet[] = {'a',  'Z',  ' ',  '"',  '\\', 0x00, 0x07, 0x1F,
                                    0x7F, 0x80, 0xBF, 0xC2, 0xC3, 0xA9, 0xE0, 0xA0,
                                    0xED, 0x9F, 0xF0, 0x90, 0xF4, 0x8F, 0xFF};
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string s(rng() % 40, '\0');
    for (auto& c : s) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    expect_same_as_reference(Json(s));
    if (HasFailure()) break;
  }
}

// `depth` containers nested in one another around a number: arrays, objects, or both in turn.
std::string nested(std::size_t depth, char kind) {
  std::string text = "1";
  for (std::size_t level = depth; level-- > 0;) {
    const bool array = kind == '[' || (kind == 'm' && level % 2 == 0);
    text = array ? "[" + text + "]" : "{\"k\":" + text + "}";
  }
  return text;
}

struct DepthCase {
  const char* name;
  std::string text;
  bool accepted;
};

class ParseDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(ParseDepth, TheBoundIsAcceptedAndOneMoreLevelIsNotJson) {
  const auto& c = GetParam();
  Json quiet = parse_json(c.text, /*allow_exceptions=*/false);
  EXPECT_EQ(quiet.is_discarded(), !c.accepted) << c.name;
  if (c.accepted) {
    EXPECT_EQ(quiet, Json::parse(c.text)) << c.name;
    EXPECT_NO_THROW(parse_json(c.text)) << c.name;
  } else {
    EXPECT_THROW(parse_json(c.text), Json::parse_error) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseDepth,
    ::testing::Values(DepthCase{"arrays at the bound", nested(MAX_JSON_DEPTH, '['), true},
                      DepthCase{"arrays one deeper", nested(MAX_JSON_DEPTH + 1, '['), false},
                      DepthCase{"objects at the bound", nested(MAX_JSON_DEPTH, '{'), true},
                      DepthCase{"objects one deeper", nested(MAX_JSON_DEPTH + 1, '{'), false},
                      DepthCase{"mixed at the bound", nested(MAX_JSON_DEPTH, 'm'), true},
                      DepthCase{"mixed one deeper", nested(MAX_JSON_DEPTH + 1, 'm'), false},
                      DepthCase{"a bomb of 100,000 arrays",
                                std::string(100000, '[') + std::string(100000, ']'), false},
                      DepthCase{"an unclosed bomb", std::string(100000, '['), false},
                      // Depth is what is open at once, not how many containers there are.
                      DepthCase{"siblings at the bound",
                                "[" + nested(MAX_JSON_DEPTH - 1, '[') + "," +
                                    nested(MAX_JSON_DEPTH - 1, '{') + "]",
                                true},
                      DepthCase{"brackets inside a string", "[\"" + std::string(1000, '[') + "\"]",
                                true},
                      DepthCase{"brackets after an escaped quote",
                                R"(["\"[[[[)" + std::string(1000, '[') + "\"]", true},
                      DepthCase{"an escaped backslash ends the string",
                                R"(["\\",)" + nested(MAX_JSON_DEPTH, '[') + "]", false},
                      DepthCase{"scalar", "42", true}, DepthCase{"not JSON", "{oops", false},
                      DepthCase{"trailing text", "[] x", false}, DepthCase{"empty", "", false}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (auto& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Runs `f` on a thread with a stack of `bytes`.
void on_small_stack(std::size_t bytes, std::function<void()> f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The bound is what keeps the recursive walks over a value shallow: the deepest value that
// parses is copied, compared, written and rendered within an eighth of a thread's default stack,
// with the sanitizers' larger frames and the levels that wrapping a message in an event adds.
TEST(ParseDepth, EveryWalkOverTheDeepestValueFitsASmallStack) {
  const Json parsed = parse_json(nested(MAX_JSON_DEPTH, 'm'));
  on_small_stack(1024 * 1024, [&] {
    Json event = {{"jsonrpc", "2.0"}, {"params", {{"type", "ws_message"}, {"payload", parsed}}}};
    Json copy = event;
    EXPECT_TRUE(copy == event);
    EXPECT_FALSE(dump_ascii(copy).empty());
    EXPECT_FALSE(dump_utf8(copy).empty());
    EXPECT_FALSE(dump_pretty(copy).empty());
    EXPECT_FALSE(py_repr(copy).empty());
  });
}

TEST(JsonRepr, PythonLikeRendering) {
  Json v = {{"a", {1, "x", nullptr, true}}, {"b", "it's"}};
  EXPECT_EQ(py_repr(v), R"({'a': [1, 'x', None, True], 'b': 'it\'s'})");
}

TEST(JsonTruthy, EmptyValuesAreFalse) {
  for (const Json& v :
       {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
    EXPECT_FALSE(truthy(v)) << v.dump();
  for (const Json& v : {Json(true), Json(1), Json("false"), Json({1})}) EXPECT_TRUE(truthy(v));
}

}  // namespace
}  // namespace corvane
