#include "handlers/request_fields.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/error.hpp"
#include "core/text.hpp"

namespace corvane {

std::string text_member(const Json& payload, std::string_view key, const std::string& fallback) {
  Json value = get_or(payload, key, nullptr);
  if (value.is_null()) return fallback;
  if (!value.is_string())
    throw Error(fmt::format("'{}' must be text, got {}", key, py_repr(value)));
  return value.get<std::string>();
}

std::vector<std::string> text_list_member(const Json& payload, std::string_view key) {
  Json value = get_or(payload, key, nullptr);
  std::vector<std::string> out;
  if (value.is_null()) return out;
  if (!value.is_array())
    throw Error(fmt::format("'{}' must be a list, got {}", key, py_repr(value)));
  for (const auto& item : value) {
    if (!item.is_string())
      throw Error(fmt::format("'{}' must hold only texts, got {}", key, py_repr(item)));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json seconds_member(const Json& payload, std::string_view key, const Json& fallback) {
  Json value = get_or(payload, key, nullptr);
  if (value.is_null()) return fallback;
  if (value.is_number()) return value;
  auto refuse = [&] {
    return Error(fmt::format("'{}' must be a number of seconds, got {}", key, py_repr(value)));
  };
  if (!value.is_string()) throw refuse();
  const std::string text = trim(value.get<std::string>());
  const char* first = text.data();
  const char* last = text.data() + text.size();
  std::int64_t whole = 0;
  if (auto [end, ec] = std::from_chars(first, last, whole); ec == std::errc() && end == last)
    return whole;
  double number = 0;
  auto [end, ec] = std::from_chars(first, last, number);
  if (text.empty() || ec != std::errc() || end != last || !std::isfinite(number)) throw refuse();
  return number;
}

}  // namespace corvane
