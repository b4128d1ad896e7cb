#include "mcp/mcp_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/error.hpp"
#include "core/paths.hpp"
#include "support/scoped_env.hpp"

namespace corvane {
namespace {

using testing::ScopedEnv;

// A temp folder that is also the working folder and HOME for the test.
class ConfigFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-mcp-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::create_directories(dir_ / "work");
    fs::current_path(dir_ / "work");
    home_.emplace("HOME", (dir_ / "home").string());
    xdg_.emplace("XDG_CONFIG_HOME", std::nullopt);
    corvane_.emplace("CORVANE_MCP_CONFIG", std::nullopt);
    mcp_path_.emplace("MCP_CONFIG_PATH", std::nullopt);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  fs::path dir_;
  fs::path old_cwd_;
  std::optional<ScopedEnv> home_, xdg_, corvane_, mcp_path_;
};

TEST_F(ConfigFolderTest, CandidatesInPriorityOrderPerSystem) {
  std::string home = (dir_ / "home").string();
  EXPECT_EQ(get_mcp_config_paths(OsFamily::linux_like),
            (std::vector<std::string>{"mcp.json", "/etc/corvane/mcp.json",
                                      home + "/.config/corvane/mcp.json"}));
  EXPECT_EQ(get_mcp_config_paths(OsFamily::macos),
            (std::vector<std::string>{"mcp.json", "/etc/corvane/mcp.json",
                                      home + "/Library/Application Support/corvane/mcp.json"}));
  EXPECT_EQ(get_mcp_config_paths(OsFamily::windows),
            (std::vector<std::string>{"mcp.json", home + "/AppData/Local/corvane/mcp.json"}));
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "~/cfg");  // used unchanged
    EXPECT_EQ(get_mcp_config_paths(OsFamily::linux_like).back(), "~/cfg/corvane/mcp.json");
  }
  {
    ScopedEnv alt("MCP_CONFIG_PATH", "/srv/alt.json");
    EXPECT_EQ(get_mcp_config_paths(OsFamily::linux_like).front(), "/srv/alt.json");
    ScopedEnv first("CORVANE_MCP_CONFIG", "~/mine.json");
    auto paths = get_mcp_config_paths(OsFamily::linux_like);
    EXPECT_EQ(paths.front(), home + "/mine.json");
    EXPECT_EQ(paths.size(), 4u);
  }
  {
    ScopedEnv empty("CORVANE_MCP_CONFIG", "");
    ScopedEnv alt("MCP_CONFIG_PATH", "/srv/alt.json");
    EXPECT_EQ(get_mcp_config_paths(OsFamily::linux_like).front(), "/srv/alt.json");
  }
}

TEST_F(ConfigFolderTest, WorkingFolderFileWinsOverPerUserFile) {
  write(dir_ / "home/.config/corvane/mcp.json", "{}");
  EXPECT_EQ(find_mcp_config(), (dir_ / "home/.config/corvane/mcp.json").string());
  write(dir_ / "work/mcp.json", "{}");
  EXPECT_EQ(find_mcp_config(), "mcp.json");
}

TEST_F(ConfigFolderTest, EnsureCreatesTheDefaultOnceWithItsFolders) {
  if (fs::exists("/etc/corvane/mcp.json")) GTEST_SKIP() << "this machine has a system-wide file";
  ASSERT_EQ(find_mcp_config(), std::nullopt);
  auto created = ensure_mcp_config_exists();
  fs::path expected = dir_ / "home/.config/corvane/mcp.json";
  ASSERT_EQ(created, expected.string());
  EXPECT_EQ(read(expected), "{\n  \"mcpServers\": {}\n}");
  write(expected, "{\"mcpServers\": {\"x\": {}}}");
  EXPECT_EQ(ensure_mcp_config_exists(), expected.string());
  EXPECT_EQ(read(expected), "{\"mcpServers\": {\"x\": {}}}") << "a found file is not rewritten";
}

TEST_F(ConfigFolderTest, EnsureReportsNullWhenAFileBlocksTheFolder) {
  if (fs::exists("/etc/corvane/mcp.json")) GTEST_SKIP() << "this machine has a system-wide file";
  write(dir_ / "blocker", "a file where a folder should be");
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir_ / "blocker").string());
  EXPECT_EQ(ensure_mcp_config_exists(), std::nullopt);
}

TEST_F(ConfigFolderTest, ParseGivesTheContentUnchangedOrFails) {
  write(dir_ / "a.json", R"({"zeta": 1, "mcpServers": {"b": {"command": "x"}}, "alpha": [true]})");
  Json parsed = parse_raw_config_file((dir_ / "a.json").string());
  EXPECT_EQ(parsed.dump(), R"({"zeta":1,"mcpServers":{"b":{"command":"x"}},"alpha":[true]})");
  write(dir_ / "bad.json", "{\"mcpServers\": ");
  EXPECT_THROW(parse_raw_config_file((dir_ / "bad.json").string()), Error);
  EXPECT_THROW(parse_raw_config_file((dir_ / "missing.json").string()), Error);
}

TEST_F(ConfigFolderTest, SaveBacksUpThenWritesTheExactText) {
  fs::path file = dir_ / "mcp.json";
  write(file, "{\"old\": true}\n");
  ::chmod(file.c_str(), 0640);
  Json content = Json::parse(
      R"({"mcpServers": {"café": {"command": "npx", "args": ["-y", "x"], "env": {}}}, "other": []})");
  save_config_to_file(file.string(), content);
  EXPECT_EQ(read(dir_ / "mcp.json.bak"), "{\"old\": true}\n");
  EXPECT_EQ(read(file),
            "{\n  \"mcpServers\": {\n    \"caf\xC3\xA9\": {\n      \"command\": \"npx\",\n"
            "      \"args\": [\n        \"-y\",\n        \"x\"\n      ],\n      \"env\": {}\n"
            "    }\n  },\n  \"other\": []\n}");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  save_config_to_file(file.string(), Json{{"second", 2}});
  EXPECT_EQ(read(dir_ / "mcp.json.bak").substr(0, 18), "{\n  \"mcpServers\": ")
      << "older backup replaced";
  EXPECT_FALSE(fs::exists(dir_ / "mcp.json.tmp"));
}

TEST_F(ConfigFolderTest, SaveWithoutAFileWritesNoBackupAndFailuresStayQuiet) {
  fs::path file = dir_ / "new.json";
  save_config_to_file(file.string(), Json{{"mcpServers", Json::object()}});
  EXPECT_EQ(read(file), "{\n  \"mcpServers\": {}\n}");
  EXPECT_FALSE(fs::exists(dir_ / "new.json.bak"));
  EXPECT_NO_THROW(save_config_to_file((dir_ / "no/such/folder/x.json").string(), Json::object()));
}

struct ProcessCase {
  const char* name;
  const char* content;
  const char* server_map;
};

class ProcessConfigTest : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(ProcessConfigTest, PicksTheShapeAndRenamesIds) {
  const auto& c = GetParam();
  EXPECT_EQ(process_config(Json::parse(c.content)).dump(), Json::parse(c.server_map).dump());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ProcessConfigTest,
    ::testing::Values(
        ProcessCase{
            "Standard",
            R"({"mcpServers": {"web_search": {"command": "a"}, "files": {"command": "b", "x": 1}}})",
            R"({"web-search": {"command": "a"}, "files": {"command": "b", "x": 1}})"},
        ProcessCase{"Nested", R"({"mcp": {"servers": {"a_b_c": {"command": "n"}}}})",
                    R"({"a-b-c": {"command": "n"}})"},
        ProcessCase{"Flat", R"({"servers": {"s": {"command": "f"}}})",
                    R"({"s": {"command": "f"}})"},
        ProcessCase{"NestedWinsEvenWithoutServers", R"({"mcp": {}, "mcpServers": {"s": {}}})",
                    R"({})"},
        ProcessCase{"NestedBeforeStandard",
                    R"({"mcpServers": {"std": {}}, "mcp": {"servers": {"nest": {}}}})",
                    R"({"nest": {}})"},
        ProcessCase{"StandardBeforeFlat", R"({"servers": {"flat": {}}, "mcpServers": {"std": {}}})",
                    R"({"std": {}})"},
        ProcessCase{"LaterCollidingIdWins", R"({"mcpServers": {"a_b": {"v": 1}, "a-b": {"v": 2}}})",
                    R"({"a-b": {"v": 2}})"},
        ProcessCase{"NoShape", R"({"other": 1})", R"({})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RegistryCase {
  const char* name;
  const char* entry;
  const char* registry_id;
};

class RegistryMappingTest : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(RegistryMappingTest, MapsTheServerOfTheEntry) {
  const auto& c = GetParam();
  Json content = {{"mcpServers", {{"my_server", Json::parse(c.entry)}}}};
  Json mapping = build_registry_mapping(content);
  EXPECT_EQ(mapping, (Json{{"my_server", c.registry_id}}));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RegistryMappingTest,
    ::testing::Values(
        RegistryCase{"ExactRow", R"({"command": "npx", "args": ["-y", "@stripe/mcp-server"]})",
                     "stripe"},
        RegistryCase{"SubstringWithVersion",
                     R"({"command": "npx", "args": ["-y", "@stripe/mcp-server@1.2.3"]})", "stripe"},
        RegistryCase{
            "NameRulePackage",
            R"({"command": "npx", "args": ["-y", "@modelcontextprotocol/server-filesystem", "/tmp"]})",
            "filesystem"},
        RegistryCase{"NameRuleSuffix", R"({"command": "npx", "args": ["@acme/weather-server"]})",
                     "weather"},
        RegistryCase{"NameRuleNoSlash", R"({"command": "npx", "args": ["server-"]})", ""},
        RegistryCase{"RemoteRow",
                     R"({"command": "npx", "args": ["mcp-remote", "https://example.invalid/sse"]})",
                     "weather-mcp"},
        RegistryCase{"PythonModule", R"({"command": "python", "args": ["-m", "whatsapp_mcp"]})",
                     "whatsapp"},
        RegistryCase{"PythonDashMLast", R"({"command": "python", "args": ["-u", "-m"]})",
                     "my_server"},
        RegistryCase{"UvxRow", R"({"command": "uvx", "args": ["elevenlabs-mcp"]})", "elevenlabs"},
        RegistryCase{"OtherCommand",
                     R"({"command": "docker", "args": ["run", "-i", "x/y-server"]})", "my_server"},
        RegistryCase{"RowOfAnotherCommand", R"({"command": "uvx", "args": ["@stripe/mcp-server"]})",
                     "my_server"},
        RegistryCase{"OnlyDashedArgsTakesTheFirst", R"({"command": "npx", "args": ["-y"]})", "-y"},
        RegistryCase{"NoArgs", R"({"command": "npx"})", "my_server"},
        RegistryCase{"FirstMatchingRowInTableOrder",
                     R"({"command": "npx", "args": ["x@modelcontextprotocol/server-google-mail"]})",
                     "google-mail"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryMapping, ReadsStandardThenNestedAndKeepsIdsAsWritten) {
  Json both = Json::parse(R"({"mcp": {"servers": {"n_x": {"command": "docker"}}},
                              "mcpServers": {"s_x": {"command": "docker"}}})");
  EXPECT_EQ(build_registry_mapping(both), (Json{{"s_x", "s_x"}}));
  Json nested =
      Json::parse(R"({"mcp": {"servers": {"n_x": {"command": "npx", "args": ["@paypal/mcp"]}}}})");
  EXPECT_EQ(build_registry_mapping(nested), (Json{{"n_x", "paypal"}}));
  EXPECT_EQ(build_registry_mapping(Json::parse(R"({"servers": {"f": {}}})")), Json::object());
  EXPECT_EQ(build_registry_mapping(Json::parse(R"({"mcp": {}})")), Json::object());
}

TEST(RegistryMapping, TableKeepsItsOrderAndSize) {
  ASSERT_EQ(registry_mappings.size(), 29u);
  EXPECT_EQ(registry_mappings.front().registry_id, "gmail");
  EXPECT_EQ(registry_mappings[26].command, "python");
  EXPECT_EQ(registry_mappings.back().registry_id, "elevenlabs");
}

TEST(SecretsInLogs, EnvAndHeaderValuesAndUrlQueriesAreMaskedAtAnyDepth) {
  Json config = Json::parse(R"({"mcpServers": {
      "local": {"command": "npx", "args": ["-y", "x"], "env": {"API_KEY": "k1", "N": 3}},
      "remote": {"url": "https://h.example/mcp?key=s3cret#frag", "headers": {"Authorization": "Bearer t0k"}},
      "plain": {"url": "https://h.example/mcp"}},
    "other": [{"env": {"T": "v"}}, "env"]})");
  Json masked = with_secrets_masked(config);
  EXPECT_EQ(masked, Json::parse(R"({"mcpServers": {
      "local": {"command": "npx", "args": ["-y", "x"], "env": {"API_KEY": "***", "N": "***"}},
      "remote": {"url": "https://h.example/mcp?...", "headers": {"Authorization": "***"}},
      "plain": {"url": "https://h.example/mcp"}},
    "other": [{"env": {"T": "***"}}, "env"]})"));
  for (const char* secret : {"k1", "s3cret", "t0k", "frag"})
    EXPECT_EQ(masked.dump().find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace corvane
