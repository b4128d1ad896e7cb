#include "sidecar/events.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct EventCase {
  const char* name;
  Json event;
  Json expected;
};

TEST(SidecarEvents, BuildersGiveTheRecordsFrontEndsRead) {
  const EventCase cases[] = {
      {"auth error with its text",
       events::auth_error("Invalid API key"),
       {{"type", "auth_error"}, {"payload", {{"message", "Invalid API key"}}}}},
      {"auth error without text",
       events::auth_error(""),
       {{"type", "auth_error"},
        {"payload", {{"message", "Authentication failed - invalid API key"}}}}},
      {"mcp record keeps its own type",
       events::mcp({{"type", "log"}, {"level", "info"}}),
       {{"type", "mcp_log"}, {"payload", {{"type", "log"}, {"level", "info"}}}}},
      {"mcp record without type",
       events::mcp({{"level", "info"}}),
       {{"type", "mcp_event"}, {"payload", {{"level", "info"}}}}},
      {"mcp record with null type",
       events::mcp({{"type", nullptr}}),
       {{"type", "mcp_event"}, {"payload", {{"type", nullptr}}}}},
      {"workspaces in order",
       events::active_workspaces({"/b", "/a"}),
       {{"type", "active_workspaces_change"}, {"payload", {{"activeWorkspaces", {"/b", "/a"}}}}}},
      {"sync complete",
       events::file_sync_complete("/w", 7),
       {{"type", "file_sync_complete"}, {"payload", {{"workspace", "/w"}, {"file_count", 7}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.event, c.expected) << c.name;
}

TEST(SidecarEvents, FileSyncCarriesSizeOnlyWhenKnownAndATimestamp) {
  Json with = events::file_sync("create", "/w/a", "/w", 0);
  EXPECT_EQ(with["payload"]["size"], 0);
  EXPECT_TRUE(with["timestamp"].is_number_integer());
  Json without = events::file_sync("delete", "/w/a", "/w", std::nullopt);
  EXPECT_FALSE(without["payload"].contains("size"));
  EXPECT_EQ(without["payload"]["action"], "delete");
}

}  // namespace
}  // namespace corvane
