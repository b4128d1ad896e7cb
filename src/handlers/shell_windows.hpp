#pragma once
// How a shell block runs on Windows, as plain functions: the command line, the text written to
// standard input, and the cutting of output (read one character at a time from a text pipe)
// into messages. Free of system calls, so every system builds and tests them.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// PowerShell when its probe ran, else cmd; UTF-8 output and no colours either way.
std::vector<std::string> windows_shell_command(const std::string& content,
                                               bool powershell_available);

// Standard input is a text pipe: each "\n" goes out as "\r\n".
std::string windows_input_text(std::string_view text);

// Cuts one output stream into messages: at a line end, at an input prompt (pending text ending
// in ": " or "> "), at 65 characters, and after 0.1 seconds without a new character. Line ends
// are read as a text pipe reads them ("\r\n" and a lone "\r" become "\n").
// A step function driven by the caller's clock; one per stream, used by one task.
class OutputChunker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds idle_flush{100};
  static constexpr std::size_t max_chars = 65;

  // One character (one code point, UTF-8) arrived; returns the text to send now, if any.
  std::optional<std::string> on_char(std::string_view ch, Clock::time_point now);
  // Called when waiting for a character timed out; returns the pending text once it has waited
  // `idle_flush` since the last character.
  std::optional<std::string> on_idle(Clock::time_point now);
  // The stream ended: whatever is pending.
  std::optional<std::string> on_end();
  // When `on_idle` would send; nullopt while nothing is pending.
  std::optional<Clock::time_point> deadline() const;

 private:
  std::optional<std::string> flush();

  std::string pending_;
  std::size_t chars_ = 0;
  bool after_cr_ = false;
  Clock::time_point last_{};
};

}  // namespace corvane
