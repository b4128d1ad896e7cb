#include "wire/request_fields.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/error.hpp"
#include "core/text.hpp"

namespace corvane::wire {

namespace {

// A number written as text, or nothing when the text is not exactly one finite number.
std::optional<Json> number_in(const std::string& raw) {
  const std::string text = trim(raw);
  if (text.empty()) return std::nullopt;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  std::int64_t whole = 0;
  if (auto [end, ec] = std::from_chars(first, last, whole); ec == std::errc() && end == last)
    return Json(whole);
  double number = 0;
  auto [end, ec] = std::from_chars(first, last, number);
  if (ec != std::errc() || end != last || !std::isfinite(number)) return std::nullopt;
  return Json(number);
}

}  // namespace

std::string wrong_kind(std::string_view key, std::string_view kind, const Json& value) {
  return fmt::format("'{}' must be {}, got {}", key, kind, py_repr(value));
}

void FieldFailure::raise() const {
  if (text_) throw Error(*text_);
}

const Json& RequestFields::member(std::string_view key) const {
  static const Json absent = nullptr;
  if (!payload_.is_object()) return absent;
  auto it = payload_.find(key);
  return it == payload_.end() ? absent : *it;
}

void RequestFields::fail(std::string text) {
  if (!failure_) failure_ = FieldFailure(std::move(text));
}

Json RequestFields::echo(std::string_view key, Json fallback) const {
  if (!payload_.is_object()) return fallback;
  auto it = payload_.find(key);
  return it == payload_.end() ? fallback : *it;
}

std::string RequestFields::text(std::string_view key, std::string fallback) {
  return optional_text(key).value_or(std::move(fallback));
}

std::optional<std::string> RequestFields::optional_text(std::string_view key) {
  const Json& value = member(key);
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  fail(wrong_kind(key, "text", value));
  return std::nullopt;
}

std::string RequestFields::required_text(std::string_view key) {
  if (member(key).is_null()) {
    fail(fmt::format("{} is required", key));
    return {};
  }
  return text(key);
}

std::string RequestFields::written_text(std::string_view key) const {
  const Json& value = member(key);
  if (value.is_null()) return {};
  return value.is_string() ? value.get<std::string>() : py_repr(value);
}

std::vector<std::string> RequestFields::text_list(std::string_view key) {
  const Json& value = member(key);
  std::vector<std::string> out;
  if (value.is_null()) return out;
  const bool all_texts =
      value.is_array() &&
      std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); });
  if (!all_texts) {
    fail(wrong_kind(key, "a list of texts", value));
    return out;
  }
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(item.get<std::string>());
  return out;
}

Json RequestFields::seconds(std::string_view key, Json fallback) {
  const Json& value = member(key);
  if (value.is_null()) return fallback;
  if (value.is_number()) return value;
  if (value.is_string())
    if (auto number = number_in(value.get<std::string>())) return *number;
  fail(wrong_kind(key, "a number of seconds", value));
  return fallback;
}

Json RequestFields::map(std::string_view key) {
  const Json& value = member(key);
  if (value.is_null()) return Json::object();
  if (value.is_object()) return value;
  fail(wrong_kind(key, "a map", value));
  return Json::object();
}

Json RequestFields::list(std::string_view key) {
  const Json& value = member(key);
  if (value.is_null()) return Json::array();
  if (value.is_array()) return value;
  fail(wrong_kind(key, "a list", value));
  return Json::array();
}

}  // namespace corvane::wire
