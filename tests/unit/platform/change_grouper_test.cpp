#include <gtest/gtest.h>

#include "platform/file_watcher.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
using Kind = ChangeKind;
using TP = ChangeGrouper::TimePoint;

struct RawEvent {
  Kind kind;
  const char* path;
  int at_ms;
};

struct GroupCase {
  const char* name;
  std::vector<RawEvent> events;
  std::vector<FileChange> expected;
};

class ChangeGrouperCases : public ::testing::TestWithParam<GroupCase> {};

TEST_P(ChangeGrouperCases, CoalescesOneChangePerPath) {
  const TP t0{};
  ChangeGrouper g(50ms, 400ms);
  for (const auto& e : GetParam().events)
    g.add(e.kind, e.path, t0 + std::chrono::milliseconds(e.at_ms));
  EXPECT_EQ(g.take().changes, GetParam().expected);
  EXPECT_TRUE(g.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChangeGrouperCases,
    ::testing::Values(
        GroupCase{
            "writes_of_a_new_file_are_its_creation",
            {{Kind::added, "/w/a", 0}, {Kind::modified, "/w/a", 1}, {Kind::modified, "/w/a", 2}},
            {{Kind::added, "/w/a"}}},
        GroupCase{"created_then_deleted_ends_deleted",
                  {{Kind::added, "/w/a", 0}, {Kind::deleted, "/w/a", 1}},
                  {{Kind::deleted, "/w/a"}}},
        GroupCase{"deleted_then_recreated_ends_added",
                  {{Kind::deleted, "/w/a", 0}, {Kind::added, "/w/a", 1}},
                  {{Kind::added, "/w/a"}}},
        GroupCase{
            "order_of_first_appearance_is_kept",
            {{Kind::modified, "/w/b", 0}, {Kind::added, "/w/a", 1}, {Kind::deleted, "/w/b", 2}},
            {{Kind::deleted, "/w/b"}, {Kind::added, "/w/a"}}},
        GroupCase{"editor_save_through_a_renamed_temporary",
                  {{Kind::added, "/w/a.tmp", 0},
                   {Kind::modified, "/w/a.tmp", 1},
                   {Kind::deleted, "/w/a.tmp", 2},
                   {Kind::added, "/w/a", 2}},
                  {{Kind::deleted, "/w/a.tmp"}, {Kind::added, "/w/a"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeGrouper, HandsOverAfterQuietOrAtTheLongestCollection) {
  const TP t0{};
  ChangeGrouper g(50ms, 400ms);
  EXPECT_FALSE(g.due().has_value());
  g.add(Kind::modified, "/w/a", t0);
  EXPECT_FALSE(g.ready(t0 + 49ms));
  EXPECT_TRUE(g.ready(t0 + 50ms));
  // A steady stream of events keeps postponing the quiet point, but not past the longest wait.
  for (int ms = 10; ms <= 420; ms += 10)
    g.add(Kind::modified, "/w/a", t0 + std::chrono::milliseconds(ms));
  EXPECT_EQ(*g.due(), t0 + 400ms);
  EXPECT_TRUE(g.ready(t0 + 400ms));
}

TEST(ChangeGrouper, ALossOfEventsAsksForARescanOnce) {
  const TP t0{};
  ChangeGrouper g(50ms, 400ms);
  g.mark_rescan(t0);
  EXPECT_FALSE(g.empty());
  EXPECT_TRUE(g.ready(t0 + 50ms));
  ChangeSet set = g.take();
  EXPECT_TRUE(set.rescan);
  EXPECT_TRUE(set.changes.empty());
  g.add(Kind::added, "/w/a", t0 + 60ms);
  EXPECT_FALSE(g.take().rescan);
}

}  // namespace
}  // namespace corvane::platform
