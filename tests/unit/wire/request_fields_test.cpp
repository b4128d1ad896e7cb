#include "wire/request_fields.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/error.hpp"

namespace corvane::wire {
namespace {

const Json MISSING = Json(Json::value_t::discarded);

// One reader applied to the member "m" of a payload, what it read written as JSON.
using Read = std::function<Json(RequestFields&)>;

Json opt(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

const Read ECHO = [](RequestFields& in) { return in.echo("m", "dflt"); };
const Read TEXT = [](RequestFields& in) { return Json(in.text("m", "dflt")); };
const Read OPTIONAL_TEXT = [](RequestFields& in) { return opt(in.optional_text("m")); };
const Read REQUIRED_TEXT = [](RequestFields& in) { return Json(in.required_text("m")); };
const Read WRITTEN_TEXT = [](RequestFields& in) { return Json(in.written_text("m")); };
const Read TEXT_LIST = [](RequestFields& in) { return Json(in.text_list("m")); };
const Read SECONDS = [](RequestFields& in) { return in.seconds("m", 120); };
const Read MAP = [](RequestFields& in) { return in.map("m"); };
const Read LIST = [](RequestFields& in) { return in.list("m"); };

struct ReaderCase {
  const char* name;
  Read read;
  Json given;           // the member's value; MISSING leaves it out
  Json expected;        // what the reader answers
  std::string failure;  // the failure it keeps; empty for none
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class Readers : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Readers, ReadTheMemberByTheOneRule) {
  const auto& c = GetParam();
  Json payload = {{"other", 1}};
  if (!c.given.is_discarded()) payload["m"] = c.given;
  RequestFields in(payload);
  const Json got = c.read(in);
  EXPECT_EQ(got, c.expected);
  // Numbers keep their kind: 30 stays whole, 0.5 stays fractional.
  EXPECT_EQ(got.type(), c.expected.type());
  if (c.failure.empty()) {
    EXPECT_FALSE(in.failure());
    EXPECT_NO_THROW(in.failure().raise());
  } else {
    ASSERT_TRUE(in.failure());
    EXPECT_EQ(in.failure().text(), c.failure);
    try {
      in.failure().raise();
      ADD_FAILURE() << "raise() did not throw";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.failure);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Wire, Readers,
    ::testing::Values(
        // Echoed values: any kind, as received; a null id goes back as null.
        ReaderCase{"echo_missing", ECHO, MISSING, "dflt", ""},
        ReaderCase{"echo_null", ECHO, nullptr, nullptr, ""},
        ReaderCase{"echo_number", ECHO, 7, 7, ""}, ReaderCase{"echo_text", ECHO, "r1", "r1", ""},
        // Text.
        ReaderCase{"text_missing", TEXT, MISSING, "dflt", ""},
        ReaderCase{"text_null", TEXT, nullptr, "dflt", ""},
        ReaderCase{"text_number", TEXT, 3, "dflt", "'m' must be text, got 3"},
        ReaderCase{"text_given_a_list", TEXT, {"ls"}, "dflt", "'m' must be text, got ['ls']"},
        ReaderCase{"text_empty", TEXT, "", "", ""},
        ReaderCase{"text_right", TEXT, "a b", "a b", ""},
        ReaderCase{"optional_text_missing", OPTIONAL_TEXT, MISSING, nullptr, ""},
        ReaderCase{"optional_text_null", OPTIONAL_TEXT, nullptr, nullptr, ""},
        ReaderCase{"optional_text_bool", OPTIONAL_TEXT, true, nullptr,
                   "'m' must be text, got True"},
        ReaderCase{"optional_text_right", OPTIONAL_TEXT, "x", "x", ""},
        ReaderCase{"required_text_missing", REQUIRED_TEXT, MISSING, "", "m is required"},
        ReaderCase{"required_text_null", REQUIRED_TEXT, nullptr, "", "m is required"},
        ReaderCase{"required_text_number", REQUIRED_TEXT, 7, "", "'m' must be text, got 7"},
        ReaderCase{"required_text_right", REQUIRED_TEXT, "HOME", "HOME", ""},
        // Taken "as text": every value is written out, nothing fails.
        ReaderCase{"written_text_missing", WRITTEN_TEXT, MISSING, "", ""},
        ReaderCase{"written_text_null", WRITTEN_TEXT, nullptr, "", ""},
        ReaderCase{"written_text_number", WRITTEN_TEXT, 5, "5", ""},
        ReaderCase{"written_text_list", WRITTEN_TEXT, {"a"}, "['a']", ""},
        ReaderCase{"written_text_right", WRITTEN_TEXT, " id ", " id ", ""},
        // Lists of texts.
        ReaderCase{"text_list_missing", TEXT_LIST, MISSING, Json::array(), ""},
        ReaderCase{"text_list_null", TEXT_LIST, nullptr, Json::array(), ""},
        ReaderCase{"text_list_text", TEXT_LIST, "/a", Json::array(),
                   "'m' must be a list of texts, got '/a'"},
        ReaderCase{"text_list_holding_a_number", TEXT_LIST, Json::array({"/a", 5}), Json::array(),
                   "'m' must be a list of texts, got ['/a', 5]"},
        ReaderCase{"text_list_right", TEXT_LIST, Json::array({"/a", "/b"}),
                   Json::array({"/a", "/b"}), ""},
        // Seconds: numbers, and text that holds exactly one number.
        ReaderCase{"seconds_missing", SECONDS, MISSING, 120, ""},
        ReaderCase{"seconds_null", SECONDS, nullptr, 120, ""},
        ReaderCase{"seconds_whole", SECONDS, 30, 30, ""},
        ReaderCase{"seconds_fraction", SECONDS, 0.5, 0.5, ""},
        ReaderCase{"seconds_text_whole", SECONDS, " 30 ", 30, ""},
        ReaderCase{"seconds_text_fraction", SECONDS, "0.3", 0.3, ""},
        ReaderCase{"seconds_words", SECONDS, "ten", 120,
                   "'m' must be a number of seconds, got 'ten'"},
        ReaderCase{"seconds_with_unit", SECONDS, "10s", 120,
                   "'m' must be a number of seconds, got '10s'"},
        ReaderCase{"seconds_blank", SECONDS, "  ", 120,
                   "'m' must be a number of seconds, got '  '"},
        ReaderCase{"seconds_infinite", SECONDS, "inf", 120,
                   "'m' must be a number of seconds, got 'inf'"},
        ReaderCase{"seconds_bool", SECONDS, true, 120, "'m' must be a number of seconds, got True"},
        ReaderCase{"seconds_list", SECONDS, {10}, 120, "'m' must be a number of seconds, got [10]"},
        // Maps and lists.
        ReaderCase{"map_missing", MAP, MISSING, Json::object(), ""},
        ReaderCase{"map_null", MAP, nullptr, Json::object(), ""},
        ReaderCase{"map_list", MAP, Json::array({1}), Json::object(), "'m' must be a map, got [1]"},
        ReaderCase{"map_right", MAP, {{"K", "v"}}, {{"K", "v"}}, ""},
        ReaderCase{"list_missing", LIST, MISSING, Json::array(), ""},
        ReaderCase{"list_null", LIST, nullptr, Json::array(), ""},
        ReaderCase{"list_text", LIST, "-y", Json::array(), "'m' must be a list, got '-y'"},
        ReaderCase{"list_right", LIST, Json::array({"-y", 2}), Json::array({"-y", 2}), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestFields, KeepTheFirstFailureAndReadOnWithDefaults) {
  const Json payload = {{"a", 1}, {"b", "ok"}, {"c", "x"}, {"d", Json::array()}};
  RequestFields in(payload);
  EXPECT_EQ(in.text("a", "dflt"), "dflt");
  EXPECT_EQ(in.text("b"), "ok");
  EXPECT_EQ(in.seconds("c", 5), 5);
  EXPECT_EQ(in.map("d"), Json::object());
  EXPECT_EQ(in.failure().text(), "'a' must be text, got 1");
}

TEST(RequestFields, APayloadThatIsNoMapHasNoMembers) {
  for (const Json& payload : {Json(nullptr), Json::array({"m"}), Json("m")}) {
    RequestFields in(payload);
    EXPECT_EQ(in.text("m", "dflt"), "dflt");
    EXPECT_EQ(in.echo("m"), nullptr);
    EXPECT_FALSE(in.failure()) << payload;
  }
}

}  // namespace
}  // namespace corvane::wire
