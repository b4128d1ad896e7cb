#include "mcp/client/line_tail.hpp"

#include "core/text.hpp"

namespace corvane::mcp {

void LineTail::add(std::string_view line) {
  if (trim(line).empty() || max_lines_ == 0) return;
  std::string kept(line.substr(0, max_line_bytes_));
  if (line.size() > max_line_bytes_) kept += "...";
  if (lines_.size() == max_lines_) lines_.pop_front();
  lines_.push_back(std::move(kept));
}

std::string LineTail::text() const {
  std::string out;
  for (const auto& l : lines_) {
    if (!out.empty()) out += '\n';
    out += utf8_replace_invalid(l);
  }
  return out;
}

}  // namespace corvane::mcp
