#pragma once
// The last lines of a stream, bounded in number and length: what a server wrote on its error
// output just before it failed, for the error text a user reads. Owned by one reader.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace corvane::mcp {

class LineTail {
 public:
  LineTail(std::size_t max_lines, std::size_t max_line_bytes)
      : max_lines_(max_lines), max_line_bytes_(max_line_bytes) {}

  // One complete line; blank lines are skipped. A long line keeps its start.
  void add(std::string_view line);
  // The lines kept, oldest first, joined by LF; invalid UTF-8 replaced.
  std::string text() const;
  bool empty() const { return lines_.empty(); }

 private:
  std::size_t max_lines_;
  std::size_t max_line_bytes_;
  std::deque<std::string> lines_;
};

}  // namespace corvane::mcp
