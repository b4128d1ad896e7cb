#include "mcp/tool_change_debouncer.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = ToolChangeDebouncer::Clock;
using Ids = std::vector<std::string>;

TEST(ToolChangeDebouncer, ABurstIsListedOnceAfterItGoesQuiet) {
  ToolChangeDebouncer d(250ms, 2s);
  Clock::time_point t0{};
  EXPECT_FALSE(d.deadline());
  // server-everything announces each conditional tool it registers, a few ms apart.
  d.note("everything", t0);
  d.note("everything", t0 + 5ms);
  d.note("other", t0 + 8ms);
  d.note("everything", t0 + 10ms);
  EXPECT_EQ(d.deadline(), t0 + 260ms);
  EXPECT_TRUE(d.take(t0 + 259ms).empty());
  EXPECT_EQ(d.take(t0 + 260ms), (Ids{"everything", "other"}));
  EXPECT_FALSE(d.deadline());
  EXPECT_TRUE(d.take(t0 + 10s).empty());
}

TEST(ToolChangeDebouncer, AStreamOfAnnouncementsCannotPutTheListingOffForEver) {
  ToolChangeDebouncer d(250ms, 2s);
  Clock::time_point t0{};
  Clock::time_point t = t0;
  Ids taken;
  for (; t < t0 + 5s; t += 100ms) {
    d.note("flood", t);
    for (auto& id : d.take(t)) taken.push_back(id);
    if (!taken.empty()) break;
  }
  EXPECT_EQ(taken, Ids{"flood"});
  EXPECT_EQ(t, t0 + 2s);
  // The next group starts afresh.
  d.note("flood", t + 1ms);
  EXPECT_EQ(d.deadline(), t + 251ms);
}

}  // namespace
}  // namespace corvane
