#include "edge/reconnect.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using O = ConnectOutcome;

struct Expect {
  O outcome;
  int attempt_after;
  bool stop;
  std::optional<std::chrono::milliseconds> before;
  std::optional<std::chrono::milliseconds> after;
};

void run(const std::vector<Expect>& steps) {
  ReconnectPolicy p;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& e = steps[i];
    auto s = p.next(e.outcome);
    EXPECT_EQ(p.attempt(), e.attempt_after) << "step " << i;
    EXPECT_EQ(s.stop, e.stop) << "step " << i;
    EXPECT_EQ(s.pause_before_cleanup, e.before) << "step " << i;
    EXPECT_EQ(s.pause_after_cleanup, e.after) << "step " << i;
  }
}

TEST(Reconnect, TenFailuresPauseFiveToThirteenThenGiveUp) {
  ReconnectPolicy p;
  std::vector<std::chrono::milliseconds> pauses;
  for (int i = 0; i < 9; ++i) {
    auto s = p.next(i % 2 ? O::abnormal_close : O::other_failure);
    ASSERT_FALSE(s.stop);
    ASSERT_TRUE(s.pause_after_cleanup);
    pauses.push_back(*s.pause_after_cleanup);
  }
  EXPECT_EQ(pauses,
            (std::vector<std::chrono::milliseconds>{5s, 6s, 7s, 8s, 9s, 10s, 11s, 12s, 13s}));
  auto last = p.next(O::other_failure);
  EXPECT_TRUE(last.stop);
  EXPECT_TRUE(last.gave_up);
  EXPECT_FALSE(last.pause_after_cleanup);
}

TEST(Reconnect, NormalCloseResetsTheCount) {
  run({{O::other_failure, 1, false, {}, 5s},
       {O::other_failure, 2, false, {}, 6s},
       {O::closed, 0, false, 4s, {}},
       {O::other_failure, 1, false, {}, 5s}});
}

TEST(Reconnect, EstablishedConnectionEndingAbnormallyCountsOnTop) {
  run({{O::other_failure, 1, false, {}, 5s},
       {O::other_failure, 2, false, {}, 6s},
       {O::other_failure, 3, false, {}, 7s},
       {O::abnormal_close, 4, false, {}, 8s}});
}

TEST(Reconnect, NormalCloseSurfacingAsFailureKeepsTheCount) {
  run({{O::normal_close_failure, 0, false, {}, {}},
       {O::other_failure, 1, false, {}, 5s},
       {O::normal_close_failure, 1, false, {}, 5s}});
}

TEST(Reconnect, StopsAtOnce) {
  for (O o : {O::authentication_error, O::server_error, O::handshake_refused, O::cancelled}) {
    ReconnectPolicy p;
    p.next(O::other_failure);
    auto s = p.next(o);
    EXPECT_TRUE(s.stop);
    EXPECT_FALSE(s.gave_up);
    EXPECT_FALSE(s.pause_before_cleanup);
    EXPECT_FALSE(s.pause_after_cleanup);
  }
}

TEST(Reconnect, DelayFormula) {
  EXPECT_EQ(ReconnectPolicy::delay_for(1), 5s);
  EXPECT_EQ(ReconnectPolicy::delay_for(16), 20s);
  EXPECT_EQ(ReconnectPolicy::delay_for(30), 20s);
}

}  // namespace
}  // namespace corvane
