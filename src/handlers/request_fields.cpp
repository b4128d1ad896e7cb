#include "handlers/request_fields.hpp"

#include <fmt/format.h>

#include "core/error.hpp"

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

}  // namespace corvane
