// Function calls from the agent and the web front end reach the edge functions through the
// edge's dispatch; each answer goes back over the connection to the side the request names.

#include "handlers/function_calls.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "edge/edge.hpp"
#include "integration/mcp/mcp_peers.hpp"
#include "state/edge_config.hpp"
#include "state/observable.hpp"
#include "support/log_capture.hpp"
#include "support/running_edge.hpp"
#include "support/scoped_env.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;  // a bound, not a duration: a loaded sanitizer build is slow

const std::vector<std::string> kAllNames = {"list_available_functions",  "get_current_directory",
                                            "get_environment_variable",  "get_system_info",
                                            "get_os_aware_default_path", "create_directory",
                                            "getOSAwareDefaultPath",     "createDirectory",
                                            "execute_shell_command",     "mcp_call_tool",
                                            "mcp_list_servers",          "mcp_install_server",
                                            "mcp_uninstall_server"};

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The edge runs with a home folder, a shell and an MCP file of the test's own, and has been
// told its id by the service (so configuration changes are sent back with PATCH).
class FunctionCalls : public ::testing::Test {
 protected:
  FunctionCalls()
      : home_(fs::canonical(dir_.mkdir("home")).string()),
        mcp_file_((dir_ / "mcp.json").string()),
        home_env_("HOME", home_),
        shell_env_("SHELL", "/usr/local/bin/fish"),
        var_env_("CORVANE_FUNCTION_TEST_VAR", "value-1"),
        unset_env_("CORVANE_FUNCTION_TEST_UNSET", std::nullopt),
        mcp_env_("CORVANE_MCP_CONFIG", mcp_file_) {
    dir_.write("mcp.json", "{\n  \"mcpServers\": {}\n}");
    observable_registry().remove("edge_config");
    service_.on_rest("PATCH", "/api/v1/edges/E1", RestReply{200, "{}"});
    service_.set_on_connect([](ServiceStandIn& s) {
      s.send(Json{{"type", "connected_edge"}, {"payload", {{"edgeId", "E1"}, {"userId", "U1"}}}});
    });
    edge_.emplace(service_.http_url());
  }
  ~FunctionCalls() override {
    edge_.reset();
    observable_registry().remove("edge_config");
  }

  void SetUp() override {
    ASSERT_TRUE(service_.wait_for_connection(1, kWait));
    // The edge has loaded its MCP file once it records the file's path.
    ASSERT_TRUE(
        eventually([this] { return record() && record()->get("mcp_config_path") == mcp_file_; }));
    // ... and has written it back (with its backup) after reading its empty server list.
    ASSERT_TRUE(eventually([this] { return fs::exists(mcp_file_ + ".bak"); }));
  }

  std::shared_ptr<JsonDictionary> record() const {
    return observable_registry().get_as<JsonDictionary>("edge_config");
  }

  // Sends one request and answers the whole reply message (matched by its request id).
  Json request(const std::string& type, Json payload) {
    const std::string id = "r" + std::to_string(++requests_);
    payload["requestId"] = id;
    service_.send(Json{{"type", type}, {"payload", std::move(payload)}});
    auto reply = service_.wait_for_message(
        [&](const Json& m) {
          const std::string t = m.value("type", "");
          return (t == "FUNCTION_CALL_RESULT_AGENT" || t == "FUNCTION_CALL_RESULT_FRONT") &&
                 m["payload"].value("requestId", "") == id;
        },
        kWait);
    EXPECT_TRUE(reply.has_value()) << "no reply to " << type;
    return reply ? *reply : Json::object();
  }

  // A front-end call; answers the reply's payload.
  Json call(const std::string& function, Json args = Json::object()) {
    return request(
        "FUNCTION_CALL_REQUEST_FRONT",
        Json{{"functionName", function}, {"args", std::move(args)}, {"edgeId", "E1"}})["payload"];
  }

  // A call that must succeed; answers its result record.
  Json result_of(const std::string& function, Json args = Json::object()) {
    Json reply = call(function, std::move(args));
    EXPECT_EQ(reply["success"], true) << function << ": " << reply.value("error", "");
    return reply.value("result", Json::object());
  }

  // A call that must fail; answers its error text.
  std::string error_of(const std::string& function, Json args = Json::object()) {
    Json reply = call(function, std::move(args));
    EXPECT_EQ(reply["success"], false) << function;
    EXPECT_FALSE(reply.contains("result"));
    return reply.value("error", "");
  }

  TempDir dir_;
  std::string home_;
  std::string mcp_file_;
  ScopedEnv home_env_, shell_env_, var_env_, unset_env_, mcp_env_;
  ServiceStandIn service_;
  std::optional<RunningEdge> edge_;
  int requests_ = 0;
};

TEST_F(FunctionCalls, TheReplyTypeFollowsTheAgentIdAlone) {
  struct Case {
    const char* request_type;
    std::optional<std::string> agent_id;
    const char* reply_type;
  };
  const Case cases[] = {
      {"FUNCTION_CALL_REQUEST_AGENT", "agent-7", "FUNCTION_CALL_RESULT_AGENT"},
      {"FUNCTION_CALL_REQUEST_AGENT", "", "FUNCTION_CALL_RESULT_AGENT"},
      {"FUNCTION_CALL_REQUEST_AGENT", std::nullopt, "FUNCTION_CALL_RESULT_FRONT"},
      {"FUNCTION_CALL_REQUEST_FRONT", "agent-7", "FUNCTION_CALL_RESULT_AGENT"},
      {"FUNCTION_CALL_REQUEST_FRONT", "", "FUNCTION_CALL_RESULT_AGENT"},
      {"FUNCTION_CALL_REQUEST_FRONT", std::nullopt, "FUNCTION_CALL_RESULT_FRONT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request_type) + " agentId=" + c.agent_id.value_or("(absent)"));
    Json payload = {{"functionName", "get_current_directory"}, {"edgeId", "E1"}};
    if (c.agent_id) payload["agentId"] = *c.agent_id;
    Json reply = request(c.request_type, payload);
    EXPECT_EQ(reply["type"], c.reply_type);
    const Json& p = reply["payload"];
    EXPECT_EQ(p["edgeId"], "E1");
    EXPECT_EQ(p["success"], true);
    EXPECT_TRUE(p["result"].contains("current_directory"));
    if (c.agent_id)
      EXPECT_EQ(p["agentId"], *c.agent_id);
    else
      EXPECT_FALSE(p.contains("agentId"));
  }
  // Without "edgeId" the reply carries null.
  Json reply =
      request("FUNCTION_CALL_REQUEST_FRONT", Json{{"functionName", "get_current_directory"}});
  EXPECT_TRUE(reply["payload"]["edgeId"].is_null());
}

TEST_F(FunctionCalls, ListsItsThirteenFunctionsAndNamesThemForAnUnknownOne) {
  Json listed = result_of("list_available_functions");
  EXPECT_EQ(listed["functions"], Json(kAllNames));
  EXPECT_EQ(listed["count"], 13);

  std::string error = error_of("no_such_function");
  const std::string expected =
      "Unknown function: no_such_function. Available functions: ['list_available_functions', "
      "'get_current_directory', 'get_environment_variable', 'get_system_info', "
      "'get_os_aware_default_path', 'create_directory', 'getOSAwareDefaultPath', "
      "'createDirectory', 'execute_shell_command', 'mcp_call_tool', 'mcp_list_servers', "
      "'mcp_install_server', 'mcp_uninstall_server']\n\nStacktrace:\n";
  EXPECT_EQ(error.substr(0, expected.size()), expected);

  // A missing or null name is refused as such, not looked up.
  for (const Json& payload : {Json::object(), Json{{"functionName", nullptr}}}) {
    const Json p = request("FUNCTION_CALL_REQUEST_FRONT", payload)["payload"];
    EXPECT_EQ(p["success"], false) << payload;
    EXPECT_EQ(p.value("error", "").rfind("functionName is required\n\nStacktrace:\n", 0), 0u) << p;
  }
}

TEST_F(FunctionCalls, ArgumentsAreBoundByName) {
  struct Case {
    const char* function;
    Json args;
    const char* error;  // null: the call succeeds
  };
  const Case cases[] = {
      {"get_environment_variable", Json::object(), "missing its required argument 'var_name'"},
      {"get_environment_variable",
       {{"var_name", "HOME"}, {"varname", "x"}},
       "unexpected argument 'varname'"},
      {"create_directory", {{"name", "x"}}, "missing its required argument 'path'"},
      {"mcp_uninstall_server", {{"server", "x"}}, "unexpected argument 'server'"},
      {"execute_shell_command", {{"timeout", 5}}, "missing its required argument 'command'"},
      {"get_environment_variable", {{"var_name", 7}}, "'var_name' must be text"},
      // Null is no value, as if the argument were missing.
      {"get_environment_variable", {{"var_name", nullptr}}, "var_name is required"},
      {"get_environment_variable", Json::array({"HOME"}), "must be a map of named values"},
      // Functions without arguments ignore what they are sent.
      {"list_available_functions", {{"anything", 1}}, nullptr},
      // The session is the edge's own, whatever the caller sends in its place.
      {"mcp_list_servers", {{"client_instance", "forged"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + c.args.dump());
    if (c.error) {
      std::string error = error_of(c.function, c.args);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_NE(error.find("\n\nStacktrace:\n"), std::string::npos);
    } else {
      result_of(c.function, c.args);
    }
  }
}

// The PRETTY_NAME of /etc/os-release as written there, without its quotes.
std::string os_pretty_name() {
  std::ifstream in("/etc/os-release");
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, std::regex("PRETTY_NAME=\"?([^\"=]*)\"?\\s*"))) return m[1];
  return "Linux";
}

TEST_F(FunctionCalls, MachineFunctionsAnswerForThisMachine) {
  EXPECT_EQ(result_of("get_current_directory")["current_directory"], fs::current_path().string());

  Json set = result_of("get_environment_variable", {{"var_name", "CORVANE_FUNCTION_TEST_VAR"}});
  EXPECT_EQ(set, (Json{{"variable", "CORVANE_FUNCTION_TEST_VAR"}, {"value", "value-1"}}));
  Json unset = result_of("get_environment_variable", {{"var_name", "CORVANE_FUNCTION_TEST_UNSET"}});
  EXPECT_EQ(unset, (Json{{"variable", "CORVANE_FUNCTION_TEST_UNSET"}, {"value", nullptr}}));

  Json info = result_of("get_system_info");
  EXPECT_EQ(info, (Json{{"system", os_pretty_name()}, {"shell", "fish"}}));

  EXPECT_EQ(result_of("get_os_aware_default_path")["path"], home_ + "/");
  EXPECT_EQ(result_of("getOSAwareDefaultPath")["path"], home_ + "/");
}

TEST_F(FunctionCalls, CreateDirectoryMakesTheFolderOnceAndRefusesBlankNames) {
  Json first = result_of("create_directory", {{"path", "."}, {"name", "  reports  "}});
  EXPECT_EQ(first, (Json{{"path", home_ + "/reports/"}, {"created", true}, {"exists", true}}));
  EXPECT_TRUE(fs::is_directory(home_ + "/reports"));
  Json second = result_of("create_directory", {{"path", "."}, {"name", "  reports  "}});
  EXPECT_EQ(second["created"], false);
  EXPECT_EQ(second["path"], home_ + "/reports/");

  // The alias; "~" in the base, missing parents, a base reached through a symbolic link.
  fs::create_directory_symlink(home_, dir_ / "link");
  Json nested = result_of("createDirectory", {{"path", (dir_ / "link").string()}, {"name", "a/b"}});
  EXPECT_EQ(nested["path"], home_ + "/a/b/");
  EXPECT_EQ(result_of("create_directory", {{"path", "~/a"}, {"name", "c"}})["path"],
            home_ + "/a/c/");
  EXPECT_TRUE(fs::is_directory(home_ + "/a/c"));
  // An absolute name is the folder itself, wherever the base is.
  const std::string elsewhere = (dir_ / "elsewhere").string();
  EXPECT_EQ(result_of("create_directory", {{"path", "."}, {"name", elsewhere}})["path"],
            elsewhere + "/");

  for (const Json& blank : {Json(""), Json("   "), Json(nullptr)}) {
    std::string error = error_of("create_directory", {{"path", "."}, {"name", blank}});
    EXPECT_EQ(error.rfind("Folder name cannot be empty\n\nStacktrace:\n", 0), 0u) << error;
  }
  // Without a name at all, the same answer (not a missing-argument error).
  for (const char* function : {"create_directory", "createDirectory"}) {
    std::string error = error_of(function, {{"path", "."}});
    EXPECT_EQ(error.rfind("Folder name cannot be empty\n\nStacktrace:\n", 0), 0u) << error;
  }
  dir_.write("home/plain.txt", "x");
  std::string error = error_of("create_directory", {{"path", home_}, {"name", "plain.txt"}});
  EXPECT_NE(error.find("a file of that name exists"), std::string::npos) << error;
}

// The shell tests check what the service received under the call's new block id.
class ShellFunction : public FunctionCalls {
 protected:
  // The messages that name `block_id`, in order.
  std::vector<Json> block_messages(const std::string& block_id) {
    std::vector<Json> out;
    for (const auto& m : service_.received())
      if (m["payload"].value("blockId", "") == block_id) out.push_back(m);
    return out;
  }
  std::string only_block_id() {
    std::string id;
    for (const auto& m : service_.received()) {
      if (m["type"] != "block:sh_msg_result" && m["type"] != "block:sh_done") continue;
      std::string b = m["payload"].value("blockId", "");
      EXPECT_TRUE(id.empty() || id == b) << "one block per call";
      id = b;
    }
    return id;
  }
};

TEST_F(ShellFunction, ReturnsTheOutputAfterTheRunnerHasReportedTheBlock) {
  service_.clear_received();
  Json result = result_of("execute_shell_command",
                          {{"command", "echo out; echo err >&2"}, {"root_path", nullptr}});
  EXPECT_EQ(result["command"], "echo out; echo err >&2");
  EXPECT_EQ(result["success"], true);
  EXPECT_FALSE(result.contains("error"));
  std::string output = result["result"];
  EXPECT_NE(output.find("out\n"), std::string::npos) << output;
  EXPECT_NE(output.find("err\n"), std::string::npos) << output;

  const std::string block_id = only_block_id();
  EXPECT_TRUE(std::regex_match(
      block_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << block_id;
  std::vector<Json> messages = block_messages(block_id);
  ASSERT_FALSE(messages.empty());
  std::string streamed;
  for (const auto& m : messages) {
    EXPECT_NE(m["type"], "block:sh_msg_start");
    EXPECT_EQ(m["payload"]["todoId"], "");
    EXPECT_EQ(m["payload"]["messageId"], "");
    if (m["type"] == "block:sh_msg_result") streamed += m["payload"]["content"].get<std::string>();
  }
  EXPECT_EQ(streamed, output);
  EXPECT_EQ(messages.back()["type"], "block:sh_done");
  EXPECT_EQ(messages.back()["payload"]["return_code"], 0);
  // The done message went out before the reply.
  auto all = service_.received();
  EXPECT_EQ(all.back()["type"], "FUNCTION_CALL_RESULT_FRONT");

  // In the folder asked for.
  Json pwd = result_of("execute_shell_command", {{"command", "pwd"}, {"root_path", home_}});
  EXPECT_EQ(pwd["result"], home_ + "\n");
}

TEST_F(ShellFunction, ACommandWithoutOutputAnswersEmptyTextAndTheServiceHearsTheRunner) {
  service_.clear_received();
  Json result = result_of("execute_shell_command", {{"command", "exit 3"}, {"timeout", nullptr}});
  EXPECT_EQ(result, (Json{{"command", "exit 3"}, {"result", ""}, {"success", true}}));
  std::vector<Json> messages = block_messages(only_block_id());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["type"], "block:sh_msg_result");
  EXPECT_EQ(messages[0]["payload"]["content"], "Finished with no output");
  EXPECT_EQ(messages[1]["type"], "block:sh_done");
  EXPECT_EQ(messages[1]["payload"]["return_code"], 3);
}

TEST_F(ShellFunction, PastItsTimeLimitTheCommandIsStoppedAndItsOutputSoFarReturned) {
  service_.clear_received();
  Json result = result_of("execute_shell_command",
                          {{"command", "echo started; sleep 30; echo never"}, {"timeout", 1}});
  EXPECT_EQ(result["result"], "started\n");
  EXPECT_EQ(result["success"], true);
  std::vector<Json> messages = block_messages(only_block_id());
  std::vector<std::string> contents;
  for (const auto& m : messages)
    if (m["type"] == "block:sh_msg_result") contents.push_back(m["payload"]["content"]);
  EXPECT_EQ(contents,
            (std::vector<std::string>{"started\n", "Execution timed out after 1 seconds"}));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back()["type"], "block:sh_done");
}

TEST_F(ShellFunction, AFailureBeforeTheRunIsReportedInsideASuccessfulReply) {
  Json result = result_of("execute_shell_command", {{"command", "echo x"}, {"timeout", "soon"}});
  EXPECT_EQ(result["success"], false);
  EXPECT_EQ(result["command"], "echo x");
  std::string error = result["error"];
  EXPECT_NE(error.find("'timeout' must be a number"), std::string::npos) << error;
  EXPECT_EQ(result["result"], result["error"]);
}

// The MCP functions against a real reference server, started by the edge's MCP collector.
class McpFunctions : public FunctionCalls {
 protected:
  // Bodies of the PATCH requests that carried "installedMCPs", in order.
  std::vector<Json> installed_reports() const {
    std::vector<Json> out;
    for (const auto& r : service_.rest_requests()) {
      if (r.method != "PATCH") continue;
      Json body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("installedMCPs")) out.push_back(body["installedMCPs"]);
    }
    return out;
  }
  Json file(const std::string& path) const {
    std::ifstream in(path);
    return Json::parse(in, nullptr, false);
  }
  Json installed() const { return record()->safe_get("installedMCPs", Json::object()); }
};

TEST_F(McpFunctions, InstallCallListAndUninstallAServer) {
  EXPECT_EQ(result_of("mcp_list_servers"),
            (Json{{"servers", Json::array()},
                  {"count", 0},
                  {"description", "List of connected MCP servers"}}));
  const std::string entry = reference_server("server-memory");
  const std::string memory_file = (dir_ / "memory.jsonl").string();
  const std::size_t earlier_reports = installed_reports().size();

  Json installed_reply =
      result_of("mcp_install_server", {{"serverId", " memory "},
                                       {"command", "node "},
                                       {"args", Json::array({entry})},
                                       {"env", {{"MEMORY_FILE_PATH", memory_file}}}});
  EXPECT_EQ(installed_reply, (Json{{"installed", true},
                                   {"serverId", "memory"},
                                   {"command", "node"},
                                   {"args", Json::array({entry})},
                                   {"env_keys", Json::array({"MEMORY_FILE_PATH"})}}));
  // The service hears INSTALLING first, then READY once the collector has listed the tools.
  ASSERT_TRUE(eventually([&] {
    auto reports = installed_reports();
    return !reports.empty() && reports.back()["memory"]["status"] == "READY";
  }));
  auto reports = installed_reports();
  EXPECT_EQ(reports[earlier_reports]["memory"]["status"], "INSTALLING");
  EXPECT_EQ(reports[earlier_reports]["memory"]["command"], "node");
  EXPECT_FALSE(installed()["memory"]["tools"].empty());
  // The file now holds the server; its previous content is kept beside it.
  ASSERT_TRUE(eventually([&] { return file(mcp_file_)["mcpServers"].contains("memory"); }));
  EXPECT_EQ(file(mcp_file_)["mcpServers"]["memory"],
            (Json{{"command", "node"},
                  {"args", Json::array({entry})},
                  {"env", {{"MEMORY_FILE_PATH", memory_file}}}}));
  EXPECT_EQ(file(mcp_file_ + ".bak"), (Json{{"mcpServers", Json::object()}}));

  Json servers = result_of("mcp_list_servers");
  EXPECT_EQ(servers["servers"], Json::array({"memory"}));
  EXPECT_EQ(servers["count"], 1);

  Json entity = {{"name", "edge"}, {"entityType", "program"}, {"observations", Json::array()}};
  Json created = result_of("mcp_call_tool", {{"tool_name", "create_entities"},
                                             {"arguments", {{"entities", Json::array({entity})}}}});
  EXPECT_TRUE(created.contains("result_json")) << created.dump();
  Json graph = result_of("mcp_call_tool", {{"tool_name", "read_graph"}});
  ASSERT_TRUE(graph["result_json"].is_array()) << graph.dump();
  Json graph_json = Json::parse(graph["result_json"][0]["text"].get<std::string>());
  EXPECT_EQ(graph_json["entities"][0]["name"], "edge");
  // A tool call that fails is reported inside a successful reply.
  Json failed = result_of("mcp_call_tool", {{"tool_name", "no_such_tool"}});
  EXPECT_EQ(failed["success"], false);
  EXPECT_FALSE(failed.value("error", "").empty());

  // Installing it again, as it is, keeps its tools and restarts it.
  const std::size_t before = installed_reports().size();
  result_of("mcp_install_server", {{"serverId", "memory"},
                                   {"command", "node"},
                                   {"args", Json::array({entry})},
                                   {"env", {{"MEMORY_FILE_PATH", memory_file}}}});
  ASSERT_TRUE(eventually([&] {
    auto r = installed_reports();
    return r.size() > before + 1 && r.back()["memory"]["status"] == "READY";
  }));
  Json restarted = installed_reports()[before]["memory"];
  EXPECT_EQ(restarted["status"], "STARTING");
  EXPECT_FALSE(restarted["tools"].empty());
  EXPECT_EQ(restarted["id"], "memory");
  EXPECT_EQ(restarted["registryId"], "memory");
  EXPECT_EQ(result_of("mcp_list_servers")["servers"], Json::array({"memory"}));

  Json removed = result_of("mcp_uninstall_server", {{"serverId", "memory"}});
  EXPECT_EQ(removed, (Json{{"uninstalled", true},
                           {"serverId", "memory"},
                           {"message", "MCP server 'memory' has been completely removed"}}));
  EXPECT_FALSE(installed().contains("memory"));
  EXPECT_FALSE(record()->safe_get("mcp_json")["mcpServers"].contains("memory"));
  EXPECT_TRUE(eventually([&] {
    return result_of("mcp_list_servers")["count"] == 0 &&
           !file(mcp_file_)["mcpServers"].contains("memory");
  }));

  // A second uninstall answers the same and changes nothing: nobody is told of anything.
  std::atomic<int> notices{0};
  Unsubscribe unsubscribe = record()->subscribe([&](const Json&) { ++notices; });
  const int baseline = notices.load();
  const Json record_before = record()->safe_value();
  EXPECT_EQ(result_of("mcp_uninstall_server", {{"serverId", "memory"}}), removed);
  EXPECT_EQ(notices.load(), baseline);
  EXPECT_EQ(record()->safe_value(), record_before);
  unsubscribe();
}

TEST_F(McpFunctions, InstallingAgainMergesTheEnvironmentAndNoValueReachesTheLog) {
  LogCapture log("corvane-edge");
  result_of("mcp_install_server",
            {{"serverId", "s"}, {"command", "true"}, {"env", {{"API_TOKEN", "tok-3141"}}}});
  // "true" is no MCP server: wait until the collector has given up on it.
  ASSERT_TRUE(eventually([&] {
    auto r = installed_reports();
    return !r.empty() && r.back()["s"]["status"] == "CRASHED";
  }));
  const std::size_t middle = installed_reports().size();
  Json second = result_of("mcp_install_server",
                          {{"serverId", "s"}, {"command", "true"}, {"env", {{"OTHER", "v-2718"}}}});
  EXPECT_EQ(second["env_keys"], Json::array({"OTHER"}));
  EXPECT_EQ(record()->safe_get("mcp_json")["mcpServers"]["s"]["env"], (Json{{"OTHER", "v-2718"}}));
  // The installed entry keeps what it had and takes the new values over it.
  const Json merged = {{"API_TOKEN", "tok-3141"}, {"OTHER", "v-2718"}};
  EXPECT_TRUE(eventually([&] {
    auto r = installed_reports();
    for (std::size_t i = middle; i < r.size(); ++i)
      if (r[i]["s"]["env"] == merged) return true;
    return false;
  }));

  bool masked_seen = false;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("tok-3141"), std::string::npos) << line;
    EXPECT_EQ(line.find("v-2718"), std::string::npos) << line;
    masked_seen = masked_seen || line.find("'API_TOKEN': '***'") != std::string::npos;
  }
  EXPECT_TRUE(masked_seen);
}

TEST_F(McpFunctions, CallsNeedTheirServerIdsAndALoadedClient) {
  EXPECT_NE(error_of("mcp_install_server", {{"serverId", "  "}, {"command", "node"}})
                .find("serverId is required"),
            std::string::npos);
  EXPECT_NE(error_of("mcp_install_server", {{"serverId", "x"}, {"command", ""}})
                .find("command is required"),
            std::string::npos);
  EXPECT_NE(error_of("mcp_uninstall_server", {{"serverId", nullptr}}).find("serverId is required"),
            std::string::npos);
  // No server is configured, so the collector has no client to call through.
  EXPECT_NE(error_of("mcp_call_tool", {{"tool_name", "read_graph"}}).find("No MCP client"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
