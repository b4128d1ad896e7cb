#include "edge/console.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

TEST(SafePrint, FallsBackToAsciiWhenTheOutputRefusesTheLine) {
  std::vector<std::string> attempts;
  auto ascii_console = [&](std::string_view line) {
    attempts.emplace_back(line);
    for (char c : line)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
  };
  safe_print("\xF0\x9F\x94\x97 Connected caf\xC3\xA9!", ascii_console);
  EXPECT_EQ(attempts, (std::vector<std::string>{"\xF0\x9F\x94\x97 Connected caf\xC3\xA9!",
                                                " Connected caf!"}));
  attempts.clear();
  safe_print(std::string(Colors::GREEN) + "plain" + std::string(Colors::END), ascii_console);
  EXPECT_EQ(attempts, (std::vector<std::string>{"\x1b[92mplain\x1b[0m"}));
}

}  // namespace
}  // namespace corvane
