#include "handlers/shell_windows.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = OutputChunker::Clock;

TEST(WindowsShell, CommandLines) {
  EXPECT_EQ(windows_shell_command("dir", true),
            (std::vector<std::string>{
                "powershell", "-Command",
                "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; $OutputEncoding = "
                "[System.Text.Encoding]::UTF8; $env:NO_COLOR = \"1\"; $env:TERM = \"dumb\"; dir"}));
  EXPECT_EQ(windows_shell_command("dir", false),
            (std::vector<std::string>{"cmd", "/c",
                                      "chcp 65001>nul & set NO_COLOR=1 & set TERM=dumb & dir"}));
}

TEST(WindowsShell, InputLinesEndInCarriageReturnAndLineFeed) {
  EXPECT_EQ(windows_input_text("yes\n"), "yes\r\n");
  EXPECT_EQ(windows_input_text("a\nb\n"), "a\r\nb\r\n");
}

// Feeds text one character at a time, `step` apart, then idles and ends; returns the messages
// with the time (since the start) at which each was sent.
std::vector<std::pair<std::string, Clock::duration>> feed(const std::string& text,
                                                          Clock::duration step = 1ms) {
  OutputChunker c;
  std::vector<std::pair<std::string, Clock::duration>> out;
  const auto t0 = Clock::time_point{} + 1h;
  auto now = t0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xF0) len = 4;
    else if (lead >= 0xE0) len = 3;
    else if (lead >= 0xC0) len = 2;
    if (auto m = c.on_char(std::string_view(text).substr(i, len), now)) out.emplace_back(*m, now - t0);
    i += len;
    now += step;
  }
  // Idle polls every 10 ms until the pending text goes out.
  for (int i = 0; i < 20; ++i, now += 10ms)
    if (auto m = c.on_idle(now)) out.emplace_back(*m, now - t0);
  if (auto m = c.on_end()) out.emplace_back(*m, now - t0);
  return out;
}

std::vector<std::string> texts(const std::vector<std::pair<std::string, Clock::duration>>& v) {
  std::vector<std::string> out;
  for (const auto& [t, _] : v) out.push_back(t);
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct ChunkCase {
  const char* name;
  std::string input;
  std::vector<std::string> messages;
};
void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

class Chunking : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(Chunking, CutsAsAConsoleShowsIt) { EXPECT_EQ(texts(feed(GetParam().input)), GetParam().messages); }

INSTANTIATE_TEST_SUITE_P(
    WindowsShell, Chunking,
    ::testing::Values(
        ChunkCase{"lines", "one\ntwo\n", {"one\n", "two\n"}},
        ChunkCase{"line_ends", "a\r\nb\rc\n\r\n", {"a\n", "b\n", "c\n", "\n"}},
        ChunkCase{"prompts", "Password: x> y", {"Password: ", "x> ", "y"}},
        ChunkCase{"long_line", std::string(200, 'x'),
                  {std::string(65, 'x'), std::string(65, 'x'), std::string(65, 'x'),
                   std::string(5, 'x')}},
        // Characters, not bytes.
        ChunkCase{"wide_chars", repeat("é", 70), {repeat("é", 65), repeat("é", 5)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsShell, PendingTextGoesOutAfterATenthOfASecondWithoutInput) {
  auto out = feed("abc", 1ms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "abc");
  // Last character at 2 ms; polls at 3, 13, ... ms: the first at or after 102 ms is 103 ms.
  EXPECT_EQ(out[0].second, 103ms);
  OutputChunker c;
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_FALSE(c.deadline());
  EXPECT_FALSE(c.on_char("a", t0));
  EXPECT_EQ(c.deadline(), t0 + 100ms);
  EXPECT_FALSE(c.on_idle(t0 + 99ms));
  EXPECT_FALSE(c.on_char("b", t0 + 99ms));  // a new character restarts the wait
  EXPECT_FALSE(c.on_idle(t0 + 150ms));
  EXPECT_EQ(c.on_idle(t0 + 199ms), "ab");
  EXPECT_FALSE(c.on_end());
}

}  // namespace
}  // namespace corvane
