// Our MCP client under the official conformance suite. The suite starts a scenario server and
// runs `mcp_conformance_client <server address>` with MCP_CONFORMANCE_SCENARIO naming the
// scenario (and MCP_CONFORMANCE_CONTEXT holding its data for some); this connects to the
// address as a remote server entry and does what a host would do there: list the tools and
// call them, answering form elicitations with the form's defaults. Exit status 0 when every
// step worked. Output: one line per step.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/loop.hpp"
#include "mcp/client/mcp_client.hpp"
#include "mcp/client/rpc_peer.hpp"

namespace corvane {
namespace {

constexpr const char* kServer = "conformance";

// Accepts a form elicitation with the defaults the form gives (what a person pressing "OK"
// without typing would send).
Json accept_defaults(const std::string& method, const Json& params) {
  if (method != "elicitation/create") throw Error("only forms are offered");
  Json content = Json::object();
  Json props =
      get_or(get_or(params, "requestedSchema", Json::object()), "properties", Json::object());
  if (props.is_object())
    for (auto it = props.begin(); it != props.end(); ++it)
      if (it->is_object() && it->contains("default")) content[it.key()] = (*it)["default"];
  return {{"action", "accept"}, {"content", content}};
}

// Arguments for a tool from its input schema: each required property a plain value of its
// type (its default or first enum value when it has one).
Json sample_arguments(const Json& schema) {
  Json args = Json::object();
  Json props = get_or(schema, "properties", Json::object());
  Json required = get_or(schema, "required", Json::array());
  if (!props.is_object() || !required.is_array()) return args;
  for (const auto& name : required) {
    if (!name.is_string()) continue;
    Json prop = get_or(props, name.get<std::string>(), Json::object());
    if (prop.contains("default")) {
      args[name.get<std::string>()] = prop["default"];
      continue;
    }
    if (auto e = get_or(prop, "enum", nullptr); e.is_array() && !e.empty()) {
      args[name.get<std::string>()] = e[0];
      continue;
    }
    std::string type = as_text(get_or(prop, "type", "string"));
    Json value = type == "number" || type == "integer" ? Json(1)
                 : type == "boolean"                   ? Json(true)
                 : type == "object"                    ? Json::object()
                 : type == "array"                     ? Json::array()
                                                       : Json("test");
    args[name.get<std::string>()] = value;
  }
  return args;
}

struct Driver {
  std::shared_ptr<mcp::McpClient> client;
  bool ok = true;

  void step(const std::string& what, bool success, const std::string& detail = {}) {
    std::cout << (success ? "ok   " : "FAIL ") << what << (detail.empty() ? "" : ": " + detail)
              << std::endl;
    ok = ok && success;
  }

  Task<std::optional<Json>> attempt(const std::string& what, Task<Json> task,
                                    bool required = true) {
    try {
      Json r = co_await std::move(task);
      step(what, true);
      co_return r;
    } catch (const mcp::RpcError& e) {
      // The server answered with a refusal: that is its answer, not a fault of ours.
      std::cout << "--   " << what << ": " << e.what() << std::endl;
    } catch (const std::exception& e) {
      if (required)
        step(what, false, e.what());
      else
        std::cout << "--   " << what << ": " << e.what() << std::endl;
    }
    co_return std::nullopt;
  }

  Task<> call(const std::string& name, Json args) {
    co_await attempt("tools/call " + name, client->call_tool(name, std::move(args)));
  }

  // Lists, reads and gets what the server offers besides tools, when it offers it.
  Task<> browse(std::string list_method, std::string items, std::string key,
                std::string get_method) {
    auto listed =
        co_await attempt(list_method, client->request(kServer, list_method, Json::object()), false);
    if (!listed) co_return;
    Json all = get_or(*listed, items, Json::array());
    for (const auto& item : all) {
      Json id = get_or(item, key, nullptr);
      if (!id.is_string()) continue;
      // (Built apart: GCC 12 cannot take a braced list inside a co_await.)
      Json params = Json::object();
      params[key] = id;
      co_await attempt(get_method + " " + id.get<std::string>(),
                       client->request(kServer, get_method, std::move(params)), false);
    }
  }

  Task<> run(std::string scenario, Json context) {
    std::vector<Json> tools;
    try {
      tools = co_await client->list_tools();
      step("tools/list", true, std::to_string(tools.size()) + " tools");
    } catch (const std::exception& e) {
      step("tools/list", false, e.what());
      co_return;
    }
    // Calls the scenario names, with its own arguments.
    if (auto calls = get_or(context, "toolCalls", nullptr); calls.is_array()) {
      for (const auto& c : calls)
        co_await call(as_text(get_or(c, "name", "")), get_or(c, "arguments", Json::object()));
      co_return;
    }
    const Json* echo = nullptr;
    for (const auto& t : tools)
      if (t.value("name", "") == "json_schema_echo") echo = &t;
    for (const auto& tool : tools) {
      std::string name = tool.value("name", "");
      if (echo && &tool != echo) {
        // Hands the schema it was given back, to show nothing of it was lost.
        Json args = Json::object();
        args["schema"] = get_or(tool, "inputSchema", Json::object());
        co_await call(echo->value("name", ""), std::move(args));
        continue;
      }
      if (echo) continue;
      co_await call(name, sample_arguments(get_or(tool, "inputSchema", Json::object())));
    }
    if (scenario == "http-standard-headers") {
      co_await browse("resources/list", "resources", "uri", "resources/read");
      co_await browse("prompts/list", "prompts", "name", "prompts/get");
    }
  }
};

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc < 2) {
    std::cerr << "usage: mcp_conformance_client <server address>\n";
    return 2;
  }
  const char* scenario = std::getenv("MCP_CONFORMANCE_SCENARIO");
  const char* context_text = std::getenv("MCP_CONFORMANCE_CONTEXT");
  Json context = context_text ? Json::parse(context_text, nullptr, false) : Json::object();
  if (context.is_discarded()) context = Json::object();

  asio::io_context io;
  LoopScope scope(io.get_executor());
  mcp::ClientOptions options;
  options.request_timeout = std::chrono::seconds(20);
  options.shutdown_grace = std::chrono::milliseconds(500);
  options.client_name = "corvane-edge-conformance";
  options.capabilities = {{"elicitation", {{"form", Json::object()}}}};
  options.answer_input = accept_defaults;
  Driver driver;
  driver.client = std::make_shared<mcp::McpClient>(
      io.get_executor(), Json{{"mcpServers", {{kServer, {{"url", argv[1]}}}}}}, mcp::McpHandlers{},
      options);
  bool done = false;
  asio::co_spawn(io, driver.run(scenario ? scenario : "", context), [&](std::exception_ptr e) {
    if (e) driver.step("run", false, "unexpected failure");
    done = true;
  });
  while (!done) io.run_one();
  driver.client->close();
  driver.client.reset();
  io.run_for(std::chrono::seconds(3));
  return driver.ok ? 0 : 1;
}
