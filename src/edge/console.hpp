#pragma once
// Console lines for the user: ANSI colour codes and a print that never fails because of a
// character the console cannot show. Safe on any thread (lines are written whole).

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace corvane {

struct Colors {
  static constexpr std::string_view RED = "\x1b[91m";
  static constexpr std::string_view GREEN = "\x1b[92m";
  static constexpr std::string_view BLUE = "\x1b[94m";
  static constexpr std::string_view YELLOW = "\x1b[93m";
  static constexpr std::string_view CYAN = "\x1b[96m";
  static constexpr std::string_view BOLD = "\x1b[1m";
  static constexpr std::string_view END = "\x1b[0m";
};

// `s` with every non-ASCII byte removed.
std::string ascii_only(std::string_view s);

// Writes one whole line; answers false when the output refused it.
using LineWriter = std::function<bool(std::string_view line)>;

// Writes `s` and a line feed to standard output; when that fails, writes `s` without its
// non-ASCII characters instead.
void safe_print(std::string_view s);
void safe_print(std::string_view s, const LineWriter& write);

}  // namespace corvane
