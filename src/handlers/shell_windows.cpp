#include "handlers/shell_windows.hpp"

#include "core/text.hpp"

namespace corvane {

std::vector<std::string> windows_shell_command(const std::string& content,
                                               bool powershell_available) {
  if (powershell_available)
    return {"powershell", "-Command",
            "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; $OutputEncoding = "
            "[System.Text.Encoding]::UTF8; $env:NO_COLOR = \"1\"; $env:TERM = \"dumb\"; " +
                content};
  return {"cmd", "/c", "chcp 65001>nul & set NO_COLOR=1 & set TERM=dumb & " + content};
}

std::string windows_input_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::optional<std::string> OutputChunker::on_char(std::string_view ch, Clock::time_point now) {
  last_ = now;
  if (ch == "\n" && after_cr_) {  // the second half of "\r\n"
    after_cr_ = false;
    return std::nullopt;
  }
  after_cr_ = ch == "\r";
  if (after_cr_) ch = "\n";
  pending_ += ch;
  ++chars_;
  if (ch == "\n" || ends_with(pending_, ": ") || ends_with(pending_, "> ") || chars_ >= max_chars)
    return flush();
  return std::nullopt;
}

std::optional<std::string> OutputChunker::on_idle(Clock::time_point now) {
  if (pending_.empty() || now - last_ < idle_flush) return std::nullopt;
  return flush();
}

std::optional<std::string> OutputChunker::on_end() {
  if (pending_.empty()) return std::nullopt;
  return flush();
}

std::optional<OutputChunker::Clock::time_point> OutputChunker::deadline() const {
  if (pending_.empty()) return std::nullopt;
  return last_ + idle_flush;
}

std::optional<std::string> OutputChunker::flush() {
  std::string out = std::move(pending_);
  pending_.clear();
  chars_ = 0;
  return out;
}

}  // namespace corvane
