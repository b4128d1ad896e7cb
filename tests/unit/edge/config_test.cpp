#include "edge/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "core/error.hpp"
#include "support/temp_dir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Sets and clears environment variables for one test, restoring them afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

const std::vector<std::string> kVariables = {"CORVANE_API_URL", "CORVX_API_URL", "CORVANE_API_KEY",
                                             "CORVX_API_KEY",   "CORVANE_DEBUG", "CORVX_DEBUG"};

// --- environment ---

struct EnvCase {
  const char* name;
  std::map<std::string, std::string> env;  // everything else unset
  std::string api_url;
  std::string api_key;
  bool debug;
};

class ConfigFromEnvironment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(ConfigFromEnvironment, ReadsBothPrefixes) {
  merge_dotenv_once();  // whatever it sets, the variables below are set by the test
  const auto& c = GetParam();
  ScopedEnv env;
  for (const auto& v : kVariables) env.set(v, std::nullopt);
  for (const auto& [k, v] : c.env) env.set(k, v);
  Config config = default_config();
  EXPECT_EQ(config.api_url, c.api_url) << c.name;
  EXPECT_EQ(config.api_key, c.api_key) << c.name;
  EXPECT_EQ(config.debug, c.debug) << c.name;
  EXPECT_EQ(config.log_level, "INFO") << c.name;
  EXPECT_FALSE(config.add_workspace_path.has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFromEnvironment,
    ::testing::Values(
        EnvCase{"nothing set", {}, std::string(DEFAULT_API_URL), "", false},
        EnvCase{"empty primary key falls back",
                {{"CORVANE_API_KEY", ""}, {"CORVX_API_KEY", "k2"}},
                std::string(DEFAULT_API_URL),
                "k2",
                false},
        EnvCase{"primary key wins",
                {{"CORVANE_API_KEY", "k1"}, {"CORVX_API_KEY", "k2"}},
                std::string(DEFAULT_API_URL),
                "k1",
                false},
        EnvCase{"address kept verbatim",
                {{"CORVANE_API_URL", "localhost:4000"}},
                "localhost:4000",
                "",
                false},
        EnvCase{"alternative address",
                {{"CORVX_API_URL", "https://x.test"}},
                "https://x.test",
                "",
                false},
        EnvCase{"empty alternative address means default",
                {{"CORVX_API_URL", ""}},
                std::string(DEFAULT_API_URL),
                "",
                false},
        EnvCase{"debug TRUE", {{"CORVANE_DEBUG", "TRUE"}}, std::string(DEFAULT_API_URL), "", true},
        EnvCase{"debug 1", {{"CORVANE_DEBUG", "1"}}, std::string(DEFAULT_API_URL), "", true},
        EnvCase{"debug Yes via alternative",
                {{"CORVX_DEBUG", "Yes"}},
                std::string(DEFAULT_API_URL),
                "",
                true},
        EnvCase{"debug on", {{"CORVANE_DEBUG", "on"}}, std::string(DEFAULT_API_URL), "", false},
        EnvCase{"debug 2", {{"CORVANE_DEBUG", "2"}}, std::string(DEFAULT_API_URL), "", false},
        EnvCase{"debug with blanks",
                {{"CORVANE_DEBUG", " true"}},
                std::string(DEFAULT_API_URL),
                "",
                false}));

TEST(GetEnvVar, SetButEmptyAlternativeAnswersEmpty) {
  ScopedEnv env;
  env.set("CORVANE_ZZ_TEST", std::nullopt);
  env.set("CORVX_ZZ_TEST", "");
  EXPECT_EQ(get_env_var("ZZ_TEST"), "");
  env.set("CORVX_ZZ_TEST", "alt");
  EXPECT_EQ(get_env_var("ZZ_TEST"), "alt");
  env.set("CORVANE_ZZ_TEST", "main");
  EXPECT_EQ(get_env_var("ZZ_TEST"), "main");
}

// --- .env files ---

struct DotenvCase {
  const char* name;
  const char* text;
  std::vector<std::pair<std::string, std::string>> expected;
};

class DotenvParsing : public ::testing::TestWithParam<DotenvCase> {};

TEST_P(DotenvParsing, YieldsPairsInOrder) {
  EXPECT_EQ(parse_dotenv(GetParam().text), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DotenvParsing,
    ::testing::Values(
        DotenvCase{"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        DotenvCase{"comments and blank lines", "# c\n\n  # indented\nA=1\n\n", {{"A", "1"}}},
        DotenvCase{"blanks around", "  A  =  spaced value  \n", {{"A", "spaced value"}}},
        DotenvCase{"export prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
        DotenvCase{"key named export", "export=3\n", {{"export", "3"}}},
        DotenvCase{"inline comment", "A=value # note\nB=a#b\n", {{"A", "value"}, {"B", "a#b"}}},
        DotenvCase{"single quotes are literal", "A='x # y \\n'\n", {{"A", "x # y \\n"}}},
        DotenvCase{"double quotes with escapes",
                   R"(A="a\"b\\c\nd" # c)"
                   "\n",
                   {{"A", "a\"b\\c\nd"}}},
        DotenvCase{
            "quoted value spans lines", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
        DotenvCase{"empty values", "A=\nB=''\nC=\"\"\n", {{"A", ""}, {"B", ""}, {"C", ""}}},
        DotenvCase{"CRLF line ends", "A=1\r\nB='2'\r\n", {{"A", "1"}, {"B", "2"}}},
        DotenvCase{"byte order mark",
                   "\xEF\xBB\xBF"
                   "A=1\n",
                   {{"A", "1"}}},
        DotenvCase{"no final newline", "A=1", {{"A", "1"}}},
        DotenvCase{"value with equals", "URL=http://h/?a=b\n", {{"URL", "http://h/?a=b"}}},
        DotenvCase{"malformed lines skipped",
                   "just words\n=novalue\n1A=x\nA B=c\nOK=1\nQ='open\nR=\"x\" trailing\nS=2\n",
                   {{"OK", "1"}, {"S", "2"}}},
        DotenvCase{"no substitution", "A=${HOME}\n", {{"A", "${HOME}"}}}));

TEST(Dotenv, FindsNearestFileUpwardsSkippingFolders) {
  testing::TempDir tmp;
  tmp.write("a/.env", "X=1\n");
  fs::create_directories(tmp.path() / "a/b/c/.env");  // a folder named .env is not a file
  auto found = find_dotenv(tmp.path() / "a/b/c");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, tmp.path() / "a/.env");
  tmp.write("a/b/.env", "X=2\n");
  EXPECT_EQ(find_dotenv(tmp.path() / "a/b/c"), tmp.path() / "a/b/.env");
}

TEST(Dotenv, MergeKeepsExistingVariables) {
  testing::TempDir tmp;
  tmp.write(".env", "CORVANE_ZZ_KEPT=file\nCORVANE_ZZ_NEW=first\nCORVANE_ZZ_NEW=last\n");
  ScopedEnv env;
  env.set("CORVANE_ZZ_KEPT", "process");
  env.set("CORVANE_ZZ_NEW", std::nullopt);
  EXPECT_EQ(merge_dotenv_file(tmp.path() / ".env"), 1);
  EXPECT_STREQ(std::getenv("CORVANE_ZZ_KEPT"), "process");
  EXPECT_STREQ(std::getenv("CORVANE_ZZ_NEW"), "last");
  EXPECT_EQ(merge_dotenv_file(tmp.path() / "missing.env"), 0);
}

// --- adjustments ---

TEST(UpdateFromArgs, AppliesOnlyWhatIsGiven) {
  Config c;
  c.api_url = "https://env.test";
  c.api_key = "envkey";
  c.update_from_args({});
  EXPECT_EQ(c.api_url, "https://env.test");
  EXPECT_EQ(c.api_key, "envkey");
  EXPECT_FALSE(c.debug);
  EXPECT_EQ(c.log_level, "INFO");

  c.debug = true;  // from the environment: the option cannot switch it off
  c.update_from_args(CliArgs{false, std::string(""), std::string(""), std::string("")});
  EXPECT_TRUE(c.debug);
  EXPECT_EQ(c.api_url, "https://env.test");
  EXPECT_EQ(c.api_key, "envkey");
  EXPECT_FALSE(c.add_workspace_path.has_value());

  c.update_from_args(CliArgs{true, std::string("localhost:1"), std::string("k"), std::nullopt});
  EXPECT_EQ(c.log_level, "DEBUG");
  EXPECT_EQ(c.api_url, "localhost:1");  // not normalised here
  EXPECT_EQ(c.api_key, "k");
}

TEST(UpdateFromArgs, WorkspacePathMadeAbsolute) {
  ScopedEnv env;
  env.set("HOME", "/home/someone");
  Config c;
  c.update_from_args(CliArgs{false, std::nullopt, std::nullopt, std::string("~/proj/../p2/")});
  EXPECT_EQ(c.add_workspace_path, "/home/someone/p2");
  c.update_from_args(CliArgs{false, std::nullopt, std::nullopt, std::string("rel/x")});
  EXPECT_EQ(c.add_workspace_path, (fs::current_path() / "rel/x").string());
}

struct OverrideCase {
  const char* name;
  const char* overrides;
  std::string api_url;
  std::string api_key;
  bool debug;
  std::string log_level;
  std::optional<std::string> workspace;
};

class ApplyOverrides : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(ApplyOverrides, ChangesTheNamedFields) {
  ScopedEnv env;
  env.set("HOME", "/home/someone");
  const auto& c = GetParam();
  Config config;
  config.api_url = "https://before.test";
  config.api_key = "before";
  config.apply_overrides(Json::parse(c.overrides));
  EXPECT_EQ(config.api_url, c.api_url) << c.name;
  EXPECT_EQ(config.api_key, c.api_key) << c.name;
  EXPECT_EQ(config.debug, c.debug) << c.name;
  EXPECT_EQ(config.log_level, c.log_level) << c.name;
  EXPECT_EQ(config.add_workspace_path, c.workspace) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyOverrides,
    ::testing::Values(
        OverrideCase{"null", "null", "https://before.test", "before", false, "INFO", {}},
        OverrideCase{"empty", "{}", "https://before.test", "before", false, "INFO", {}},
        OverrideCase{"unknown keys ignored",
                     R"({"api_key":"x","ApiKey":"y"})",
                     "https://before.test",
                     "before",
                     false,
                     "INFO",
                     {}},
        OverrideCase{"null key empties it",
                     R"({"apiKey":null})",
                     "https://before.test",
                     "",
                     false,
                     "INFO",
                     {}},
        OverrideCase{"false key empties it",
                     R"({"apiKey":false})",
                     "https://before.test",
                     "",
                     false,
                     "INFO",
                     {}},
        OverrideCase{
            "key replaced", R"({"apiKey":"new"})", "https://before.test", "new", false, "INFO", {}},
        OverrideCase{"empty address kept",
                     R"({"apiUrl":""})",
                     "https://before.test",
                     "before",
                     false,
                     "INFO",
                     {}},
        OverrideCase{"null address kept",
                     R"({"apiUrl":null})",
                     "https://before.test",
                     "before",
                     false,
                     "INFO",
                     {}},
        OverrideCase{"address normalised",
                     R"({"apiUrl":"localhost:4000"})",
                     "http://localhost:4000",
                     "before",
                     false,
                     "INFO",
                     {}},
        OverrideCase{"debug text false is true",
                     R"({"debug":"false"})",
                     "https://before.test",
                     "before",
                     true,
                     "DEBUG",
                     {}},
        OverrideCase{
            "debug 0", R"({"debug":0})", "https://before.test", "before", false, "INFO", {}},
        OverrideCase{
            "debug true", R"({"debug":true})", "https://before.test", "before", true, "DEBUG", {}},
        OverrideCase{"workspace under home", R"({"add_workspace_path":"~/proj"})",
                     "https://before.test", "before", false, "INFO", "/home/someone/proj"},
        OverrideCase{"empty workspace names no folder",
                     R"({"add_workspace_path":""})",
                     "https://before.test",
                     "before",
                     false,
                     "INFO",
                     {}}));

TEST(ApplyOverrides, WorkspaceThatIsNotTextFailsAfterEarlierKeys) {
  Config config;
  config.api_key = "before";
  EXPECT_THROW(config.apply_overrides(
                   Json::parse(R"({"add_workspace_path":null,"apiKey":"k","debug":true})")),
               Error);
  EXPECT_EQ(config.api_key, "k");
  EXPECT_TRUE(config.debug);
  EXPECT_FALSE(config.add_workspace_path.has_value());
}

TEST(Credentials, SameOnlyForEqualNonEmptyKeys) {
  Config a, b;
  EXPECT_FALSE(a.has_same_credentials(&b));  // both empty
  EXPECT_FALSE(a.has_same_credentials(static_cast<const Config*>(nullptr)));
  a.api_key = "k";
  EXPECT_FALSE(a.has_same_credentials(&b));
  b.api_key = "k";
  b.api_url = "https://elsewhere.test";
  EXPECT_TRUE(a.has_same_credentials(&b));
  b.api_key = "K";
  EXPECT_FALSE(a.has_same_credentials(&b));
  EXPECT_FALSE(a.has_same_credentials(std::optional<std::string>()));
}

struct PrintCase {
  const char* key;
  bool debug;
  std::optional<std::string> workspace;
  const char* expected;
};

class Printable : public ::testing::TestWithParam<PrintCase> {};

TEST_P(Printable, NeverShowsTheWholeKey) {
  Config c;
  c.api_url = "https://a.test";
  c.api_key = GetParam().key;
  c.debug = GetParam().debug;
  c.add_workspace_path = GetParam().workspace;
  EXPECT_EQ(c.to_string(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Printable,
    ::testing::Values(
        PrintCase{"0123456789",
                  false,
                  {},
                  "Config(api_url='https://a.test', api_key='01234567...', debug=False, "
                  "log_level='INFO', add_workspace_path=None)"},
        PrintCase{"abc", true, std::string("/w"),
                  "Config(api_url='https://a.test', api_key='...', debug=True, "
                  "log_level='INFO', add_workspace_path=/w)"},
        PrintCase{"12345678",
                  false,
                  {},
                  "Config(api_url='https://a.test', api_key='...', debug=False, "
                  "log_level='INFO', add_workspace_path=None)"},
        PrintCase{"",
                  false,
                  {},
                  "Config(api_url='https://a.test', api_key='None', debug=False, "
                  "log_level='INFO', add_workspace_path=None)"}));

// --- addresses ---

struct UrlCase {
  const char* typed;
  const char* normalised;
  const char* ws;  // of the normalised address
};

class Addresses : public ::testing::TestWithParam<UrlCase> {};

TEST_P(Addresses, NormaliseAndDeriveTheEndpoint) {
  EXPECT_EQ(normalize_api_url(GetParam().typed), GetParam().normalised);
  EXPECT_EQ(get_ws_url(normalize_api_url(GetParam().typed)), GetParam().ws);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Addresses,
    ::testing::Values(
        UrlCase{"localhost:4000", "http://localhost:4000", "ws://localhost:4000/ws/v1/edge"},
        UrlCase{"10.0.0.5:8080", "https://10.0.0.5:8080", "wss://10.0.0.5:8080/ws/v1/edge"},
        UrlCase{"HTTP://x.test", "https://HTTP://x.test", "wss://HTTP://x.test/ws/v1/edge"},
        UrlCase{"https://a.test/", "https://a.test/", "wss://a.test//ws/v1/edge"},
        UrlCase{"http://a.test/base", "http://a.test/base", "ws://a.test/base/ws/v1/edge"},
        UrlCase{" a.test", "https:// a.test", "wss:// a.test/ws/v1/edge"}));

TEST(Addresses, WsUrlOfUnnormalisedText) {
  EXPECT_EQ(get_ws_url("localhost:1"), "ws://localhost:1/ws/v1/edge");
  EXPECT_EQ(get_ws_url("a.test"), "wss://a.test/ws/v1/edge");
  EXPECT_EQ(get_ws_url(), "wss://" + std::string(DEFAULT_API_URL).substr(8) + "/ws/v1/edge");
}

}  // namespace
}  // namespace corvane
