#include "core/text.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(utf8_replace_invalid("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence becomes one replacement character.
  EXPECT_EQ(utf8_replace_invalid("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(utf8_drop_invalid("a\xFF" "b"), "ab");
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

}  // namespace
}  // namespace corvane
