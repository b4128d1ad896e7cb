#pragma once
// Small text helpers used across modules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// White space trimmed at both ends (space, tab, CR, LF, FF, VT).
std::string trim(std::string_view s);

// 1234567 -> "1,234,567"
std::string with_commas(std::int64_t n);

// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

// Bytes as UTF-8 with every invalid sequence dropped.
std::string utf8_drop_invalid(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// JSON text with what a strict parser refuses but JavaScript peers write put right: a lone
// UTF-16 surrogate escape (a string cut in the middle of an emoji leaves "\ud83d") becomes
// "\ufffd", bytes that are not UTF-8 become U+FFFD. Nullopt when there is nothing to put right
// (one pass, no copy).
std::optional<std::string> json_unicode_repaired(std::string_view text);

// Length of the longest prefix of `bytes` that does not end inside a UTF-8 sequence that the
// next bytes could still complete (so a character split between reads can be carried over).
std::size_t utf8_complete_prefix(std::string_view bytes);

// Number of code points (characters) of valid UTF-8 text.
std::size_t utf8_length(std::string_view s);

// First `n` characters (code points) of UTF-8 text.
std::string utf8_prefix(std::string_view s, std::size_t n);

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Standard base64 ("+", "/", "=" padding, no line breaks).
std::string base64_encode(std::string_view bytes);

// ['a', 'b'] as a Python-like list of quoted texts (backslashes and quotes escaped).
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace corvane
