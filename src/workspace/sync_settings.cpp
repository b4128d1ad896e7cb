#include "workspace/sync_settings.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "core/error.hpp"
#include "core/text.hpp"
#include "workspace/sync_registry.hpp"

namespace corvane {
namespace {

std::int64_t whole_number(const char* name, const std::optional<std::string>& raw,
                          std::int64_t fallback) {
  if (!raw) return fallback;
  // As a whole-number parse of the text: surrounding blanks and a sign are accepted.
  std::string text = trim(*raw);
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (text.empty() || ec != std::errc() || ptr != end || begin == end)
    throw Error(fmt::format("{} must be a whole number, got '{}'", name, *raw));
  return value;
}

}  // namespace

SyncLimits parse_sync_limits(const std::function<std::optional<std::string>(const char*)>& getenv) {
  SyncLimits out;
  out.MAX_SYNC_BYTES = whole_number("CORVANE_EDGE_MAX_SYNC_BYTES",
                                    getenv("CORVANE_EDGE_MAX_SYNC_BYTES"), out.MAX_SYNC_BYTES);
  out.MAX_SYNC_FILES = whole_number("CORVANE_EDGE_MAX_SYNC_FILES",
                                    getenv("CORVANE_EDGE_MAX_SYNC_FILES"), out.MAX_SYNC_FILES);
  return out;
}

void init_workspace_sync() {
  auto& registry = sync_registry();
  registry.limits();
  registry.managers_observable();
}

}  // namespace corvane
