#include "mcp/client/line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::mcp {
namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::size_t max_line;
  std::vector<std::string> lines;      // including the unterminated rest at the end
  std::vector<std::string> overflows;  // first bytes of lines over the limit
};

class LineSplitterTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTest, SplitsAsExpected) {
  const auto& c = GetParam();
  LineSplitter s(c.max_line);
  std::vector<std::string> lines, overflows;
  auto on_line = [&](std::string_view l) { lines.emplace_back(l); };
  auto on_overflow = [&](std::string_view f) { overflows.emplace_back(f); };
  for (const auto& chunk : c.chunks) s.feed(chunk, on_line, on_overflow);
  s.finish(on_line);
  EXPECT_EQ(lines, c.lines);
  EXPECT_EQ(overflows, c.overflows);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterTest,
    ::testing::Values(
        SplitCase{"OneChunkManyLines", {"a\nbb\n\nccc\n"}, 100, {"a", "bb", "", "ccc"}, {}},
        SplitCase{"LineAcrossChunks",
                  {"{\"x\":", "1}\n{\"y\"", ":2}\n"},
                  100,
                  {"{\"x\":1}", "{\"y\":2}"},
                  {}},
        SplitCase{"TrailingCrDropped", {"a\r\nb\r", "\n"}, 100, {"a", "b"}, {}},
        SplitCase{"CrInsideLineKept", {"a\rb\n"}, 100, {"a\rb"}, {}},
        SplitCase{"UnterminatedRestAtEnd", {"a\nrest"}, 100, {"a", "rest"}, {}},
        SplitCase{"LineAtLimitPasses", {"12345\n"}, 5, {"12345"}, {}},
        SplitCase{"TooLongLineDroppedNextKept", {"123456789\nok\n"}, 5, {"ok"}, {"123456789"}},
        SplitCase{"TooLongAcrossChunksDroppedOnce",
                  {"1234", "5678", "9abc", "def\nok\n"},
                  5,
                  {"ok"},
                  {"12345678"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::mcp
