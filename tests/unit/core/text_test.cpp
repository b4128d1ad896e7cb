#include "core/text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace corvane {
namespace {

TEST(Text, WithCommas) {
  EXPECT_EQ(with_commas(0), "0");
  EXPECT_EQ(with_commas(999), "999");
  EXPECT_EQ(with_commas(100000), "100,000");
  EXPECT_EQ(with_commas(1234567), "1,234,567");
}

TEST(Text, Utf8Replacement) {
  EXPECT_EQ(utf8_replace_invalid("ok"), "ok");
  EXPECT_EQ(utf8_replace_invalid("a\xFF"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated three-byte sequence becomes one replacement character.
  EXPECT_EQ(utf8_replace_invalid("\xE2\x82"
                                 "x"),
            "\xEF\xBF\xBD"
            "x");
  EXPECT_EQ(utf8_drop_invalid("a\xFF"
                              "b"),
            "ab");
}

TEST(Text, CompletePrefixCarriesASplitCharacterOver) {
  const std::string euro = "\xE2\x82\xAC";
  EXPECT_EQ(utf8_complete_prefix("ab" + euro), 5u);
  EXPECT_EQ(utf8_complete_prefix("ab" + euro.substr(0, 1)), 2u);
  EXPECT_EQ(utf8_complete_prefix("ab" + euro.substr(0, 2)), 2u);
  // Bytes that can never start a valid sequence are not held back.
  EXPECT_EQ(utf8_complete_prefix("ab\xFF"), 3u);
  EXPECT_EQ(utf8_complete_prefix("ab\x82"), 3u);
}

TEST(Text, Utf8PrefixCountsCharacters) {
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_length("h\xC3\xA9llo"), 5u);
}

TEST(Text, QuotedList) {
  EXPECT_EQ(quoted_list({}), "[]");
  EXPECT_EQ(quoted_list({"/a", "C:\\x"}), R"(['/a', 'C:\\x'])");
}

struct RepairCase {
  const char* name;
  std::string in;
  std::optional<std::string> out;  // nullopt: nothing to put right
};

class JsonUnicodeRepair : public ::testing::TestWithParam<RepairCase> {};

TEST_P(JsonUnicodeRepair, PutsRightWhatJavaScriptPeersWrite) {
  EXPECT_EQ(json_unicode_repaired(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Text, JsonUnicodeRepair,
    ::testing::Values(RepairCase{"Plain", R"({"a":"b\n\"c\""})", std::nullopt},
                      RepairCase{"Pair", R"({"a":"\ud83d\ude00"})", std::nullopt},
                      RepairCase{"RawEmoji", "{\"a\":\"\xF0\x9F\x98\x80\"}", std::nullopt},
                      RepairCase{"LoneHighAtTheEnd", R"({"a":"x\ud83d"})", R"({"a":"x\ufffd"})"},
                      RepairCase{"LoneHighBeforeText", R"({"a":"\uD83Dx"})", R"({"a":"\ufffdx"})"},
                      RepairCase{"LoneLow", R"({"a":"\ude00"})", R"({"a":"\ufffd"})"},
                      RepairCase{"HighBeforeAnotherHigh", R"(["\ud83d\ud83d\ude00"])",
                                 R"(["\ufffd\ud83d\ude00"])"},
                      RepairCase{"EscapedBackslashIsNoEscape", R"(["\\ud83d"])", std::nullopt},
                      RepairCase{"CutEscapeLeftAlone", R"(["\ud8"])", std::nullopt},
                      RepairCase{"InvalidByte",
                                 "[\"a\xFF"
                                 "b\"]",
                                 "[\"a\xEF\xBF\xBD"
                                 "b\"]"},
                      RepairCase{"BothAtOnce", "[\"\xC3\", \"\\udc00\"]",
                                 "[\"\xEF\xBF\xBD\", \"\\ufffd\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
