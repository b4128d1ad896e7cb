#include "edge/console.hpp"

#include <mutex>

namespace corvane {

std::string ascii_only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  return out;
}

void safe_print(std::string_view s, const LineWriter& write) {
  if (write(s)) return;
  write(ascii_only(s));
}

void safe_print(std::string_view s) {
  static std::mutex m;
  std::lock_guard lock(m);
  safe_print(s, [](std::string_view line) {
    std::FILE* out = stdout;
    std::clearerr(out);
    bool ok = std::fwrite(line.data(), 1, line.size(), out) == line.size() &&
              std::fputc('\n', out) != EOF && std::fflush(out) == 0;
    return ok;
  });
}

}  // namespace corvane
