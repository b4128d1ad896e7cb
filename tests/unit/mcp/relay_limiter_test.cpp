#include "mcp/client/relay_limiter.hpp"

#include <gtest/gtest.h>

namespace corvane::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = RelayLimiter::Clock;

TEST(RelayLimiter, ABurstPassesThenTheRateHoldsAndTheRestIsSummedUpOnceASecond) {
  RelayLimiter limiter(100, 200);
  Clock::time_point t0;
  int passed = 0;
  for (int i = 0; i < 1000; ++i) passed += limiter.admit(t0);
  EXPECT_EQ(passed, 200);
  EXPECT_EQ(limiter.summary_due(), t0 + 1s);
  EXPECT_EQ(limiter.take_summary(t0 + 999ms), 0u);  // not yet
  // 10 ms later one more has been earned.
  EXPECT_TRUE(limiter.admit(t0 + 10ms));
  EXPECT_FALSE(limiter.admit(t0 + 10ms));
  EXPECT_EQ(limiter.take_summary(t0 + 1s), 801u);
  EXPECT_FALSE(limiter.summary_due());
  // A flood of 55 a millisecond for two seconds: what was earned while quiet (99) and `rate` a
  // second get through; the rest is counted, one summary a second.
  int through = 0;
  std::uint64_t held = 0;
  int summaries = 0;
  for (int ms = 1000; ms <= 3100; ++ms) {
    for (int k = 0; k < 55 && ms < 3000; ++k)
      through += limiter.admit(t0 + std::chrono::milliseconds(ms));
    if (auto n = limiter.take_summary(t0 + std::chrono::milliseconds(ms))) {
      held += n;
      ++summaries;
    }
  }
  EXPECT_NEAR(through, 99 + 200, 2);
  EXPECT_EQ(held, 2000u * 55 - static_cast<std::uint64_t>(through));
  EXPECT_EQ(summaries, 2);
}

TEST(RelayLimiter, AQuietServerIsNeverHeldBack) {
  RelayLimiter limiter(100, 200);
  Clock::time_point t;
  for (int i = 0; i < 10'000; ++i, t += 20ms) ASSERT_TRUE(limiter.admit(t));
  EXPECT_FALSE(limiter.summary_due());
}

TEST(RelayLimiter, CountingWithoutAskingAddsToTheSummary) {
  RelayLimiter limiter(1, 1);
  Clock::time_point t0;
  EXPECT_FALSE(limiter.saturated(t0));
  EXPECT_TRUE(limiter.admit(t0));
  EXPECT_TRUE(limiter.saturated(t0));
  limiter.hold_back(t0);
  limiter.hold_back(t0 + 500ms);
  EXPECT_EQ(limiter.take_summary(t0 + 1s), 2u);
}

}  // namespace
}  // namespace corvane::mcp
