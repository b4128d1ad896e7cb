#include "mcp/mcp_collector.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

Json tools_named(std::initializer_list<const char*> names) {
  Json out = Json::array();
  for (const char* n : names)
    out.push_back({{"name", n}, {"description", nullptr}, {"inputSchema", Json::object()}});
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> shape(const Json& groups) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    std::vector<std::string> names;
    for (const auto& t : *it) names.push_back(t["name"]);
    out.emplace_back(it.key(), names);
  }
  return out;
}

using Shape = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST(GroupToolsByServer, PrefixesRouteBackToIdsAsWrittenAndTheRestIsGlobal) {
  Json servers = {{"files", Json::object()}, {"web_search", Json::object()}};
  Json groups = group_tools_by_server(tools_named({"web-search_query", "files_read", "misc",
                                                   "web_search_other", "nope_x", "files_write"}),
                                      servers);
  // The client lists web_search's tools as "web-search_..."; a name split at its first "_" never
  // reaches an id that holds "_" itself.
  EXPECT_EQ(shape(groups), (Shape{{"global", {"misc", "web_search_other", "nope_x"}},
                                  {"web_search", {"web-search_query"}},
                                  {"files", {"files_read", "files_write"}}}));
}

TEST(GroupToolsByServer, OneServerTakesEveryToolAndNoGlobalWhenAllClaimed) {
  EXPECT_EQ(
      shape(group_tools_by_server(tools_named({"a_b", "plain"}), {{"solo_x", Json::object()}})),
      (Shape{{"solo_x", {"a_b", "plain"}}}));
  EXPECT_EQ(shape(group_tools_by_server(Json::array(), {{"solo", Json::object()}})),
            (Shape{{"solo", {}}}));
  EXPECT_EQ(shape(group_tools_by_server(tools_named({"a_x"}),
                                        {{"a", Json::object()}, {"b", Json::object()}})),
            (Shape{{"a", {"a_x"}}}));
  EXPECT_EQ(shape(group_tools_by_server(tools_named({"x"}), Json::object())),
            (Shape{{"global", {"x"}}}));
}

TEST(ExtractServerId, SplitsAtTheFirstUnderscore) {
  const std::vector<std::tuple<std::string, std::string, std::string>> table = {
      {"files_read_text", "files", "read_text"},
      {"echo", "unknown", "echo"},
      {"_x", "", "x"},
      {"a_", "a", ""}};
  for (const auto& [name, server, tool] : table)
    EXPECT_EQ(extract_server_id(name), std::make_pair(server, tool)) << name;
}

}  // namespace
}  // namespace corvane
