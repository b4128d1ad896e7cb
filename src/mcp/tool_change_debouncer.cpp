#include "mcp/tool_change_debouncer.hpp"

#include <algorithm>

namespace corvane {

void ToolChangeDebouncer::note(const std::string& server_id, Clock::time_point now) {
  if (waiting_.empty()) first_ = now;
  last_ = now;
  if (std::find(waiting_.begin(), waiting_.end(), server_id) == waiting_.end())
    waiting_.push_back(server_id);
}

std::optional<ToolChangeDebouncer::Clock::time_point> ToolChangeDebouncer::deadline() const {
  if (waiting_.empty()) return std::nullopt;
  return std::min(last_ + quiet_, first_ + max_wait_);
}

std::vector<std::string> ToolChangeDebouncer::take(Clock::time_point now) {
  auto due = deadline();
  if (!due || now < *due) return {};
  std::vector<std::string> out;
  out.swap(waiting_);
  return out;
}

}  // namespace corvane
