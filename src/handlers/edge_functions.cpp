#include "handlers/edge_functions.hpp"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "handlers/blocking.hpp"
#include "handlers/file_requests.hpp"
#include "handlers/shell_process.hpp"
#include "mcp/mcp_collector.hpp"
#include "mcp/mcp_config.hpp"
#include "state/edge_config.hpp"
#include "state/session.hpp"
#include "wire/request_fields.hpp"

namespace corvane {

namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("corvane-edge");
  return l;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Runs a function that needs no loop as the body of a table entry.
template <Json (*F)(const Json&, EdgeSession*)>
Task<Json> plain(Json args, EdgeSession* client) {
  co_return F(args, client);
}

// --- the machine ------------------------------------------------------------------------

Json list_available_functions(const Json&, EdgeSession*) {
  Json out = Json::object();
  std::vector<std::string> names = FUNCTION_REGISTRY.names();
  out["functions"] = names;
  out["count"] = names.size();
  return out;
}

Json get_current_directory(const Json&, EdgeSession*) {
  Json out = Json::object();
  out["current_directory"] = fs::current_path().string();
  return out;
}

Json get_environment_variable(const Json& args, EdgeSession*) {
  wire::RequestFields in(args);
  const std::string name = in.required_text("var_name");
  in.failure().raise();
  const char* value = std::getenv(name.c_str());
  Json out = Json::object();
  out["variable"] = name;
  out["value"] = value ? Json(std::string(value)) : Json(nullptr);
  return out;
}

// The PRETTY_NAME of /etc/os-release, else "Linux".
std::string linux_pretty_name() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (in && std::getline(in, line)) {
    if (!starts_with(line, "PRETTY_NAME=")) continue;
    std::string value = line.substr(line.find('=') + 1);
    value = trim(value.substr(0, value.find('=')));
    auto first = value.find_first_not_of('"');
    if (first == std::string::npos) return "";
    return value.substr(first, value.find_last_not_of('"') - first + 1);
  }
  return "Linux";
}

Json system_info() {
  Json out = Json::object();
  try {
    struct utsname u {};
    if (::uname(&u) != 0) throw Error(fmt::format("uname failed: {}", std::strerror(errno)));
    std::string name = u.sysname;
    std::string system;
    if (name == "Darwin")
      system = "macOS";
    else if (name == "Linux")
      system = linux_pretty_name();
    else if (name == "Windows")
      system = std::string("Windows ") + u.release;
    else
      system = name;
    std::string shell = "Unknown shell";
    const char* env_shell = std::getenv("SHELL");
    if (env_shell && *env_shell) {
      std::string s = env_shell;
      shell = s.substr(s.rfind('/') + 1);
    }
    out["system"] = system;
    out["shell"] = shell;
  } catch (const std::exception& e) {
    logger()->error("Error getting system info: {}", e.what());
    out = Json::object();
    out["system"] = fmt::format("Unknown system (error: {})", e.what());
    out["shell"] = "Unknown shell";
  }
  return out;
}

// /etc/os-release is read on the worker pool, off the loop.
Task<Json> get_system_info(Json, EdgeSession*) {
  Json out = co_await run_blocking(&system_info);
  co_return out;
}

std::string with_separator(std::string path) {
  if (!ends_with(path, "/")) path += '/';
  return path;
}

Json get_os_aware_default_path(const Json&, EdgeSession*) {
  Json out = Json::object();
  out["path"] = with_separator(get_platform_default_directory());
  return out;
}

// --- folders ----------------------------------------------------------------------------

// `path` and `name` are taken as text, whatever they are.
Json make_directory(const std::string& path, const std::string& name_arg) {
  try {
    const std::string name = trim(name_arg);
    if (name.empty()) throw Error("Folder name cannot be empty");
    std::string base = abspath(expand_user(get_path_or_platform_default(path)));
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(base, ec);
    if (!ec) base = resolved.string();

    std::string expanded = expand_user(name);
    std::string target =
        fs::path(expanded).is_absolute() ? expanded : (fs::path(base) / name).string();

    const bool existed = fs::exists(target);
    if (existed && !fs::is_directory(target))
      throw Error(fmt::format("Cannot create the folder {}: a file of that name exists", target));
    fs::create_directories(target);

    Json out = Json::object();
    out["path"] = with_separator(target);
    out["created"] = !existed;
    out["exists"] = true;
    return out;
  } catch (const std::exception& e) {
    logger()->error("Error creating directory: {}", e.what());
    throw;
  }
}

Task<Json> create_directory(Json args, EdgeSession*) {
  const wire::RequestFields in(args);
  const std::string path = in.written_text("path");
  const std::string name = in.written_text("name");
  // (Captured by reference: GCC 12 destroys a lambda's copied captures twice in a co_await.)
  Json out = co_await run_blocking([&] { return make_directory(path, name); });
  co_return out;
}

// --- shell commands ---------------------------------------------------------------------

// Seconds a command may run when the caller names no limit.
constexpr int SHELL_COMMAND_TIMEOUT = 120;

std::string new_block_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

Task<Json> execute_shell_command(Json args, EdgeSession* client) {
  wire::RequestFields in(args);
  const Json command = in.echo("command");  // the reply names it as it was sent
  const std::string command_text = in.required_text("command");
  const Json timeout = in.seconds("timeout", SHELL_COMMAND_TIMEOUT);
  const std::string root_path = in.text("root_path");
  Json out = Json::object();
  std::optional<std::string> failure;
  try {
    if (!client) throw Error("No client instance available");
    in.failure().raise();

    ShellProcess runner;
    std::string block_id = new_block_id();
    logger()->info("Executing shell command via function call: {}...",
                   utf8_prefix(command_text, 50));
    Json no_id = "";
    co_await runner.execute_block(block_id, command_text, *client, no_id, no_id, timeout,
                                  root_path);
    // A run that started is registered until it ends; one that did not start left its
    // failure as its output.
    const bool started = ShellProcess::is_registered(block_id);
    co_await ShellProcess::wait_finished(block_id);
    std::string output = runner.take_output(block_id).value_or("");
    if (!started) throw Error(output.empty() ? "The command could not be started" : output);
    out["command"] = command;
    out["result"] = std::move(output);
    out["success"] = true;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  if (failure) {
    logger()->error("Error executing shell command: {}", *failure);
    out = Json::object();
    out["command"] = command;
    out["result"] = *failure;
    out["success"] = false;
    out["error"] = *failure;
  }
  co_return out;
}

// --- MCP servers ------------------------------------------------------------------------

std::shared_ptr<MCPCollector> collector_of(EdgeSession* client) {
  auto collector = client ? client->mcp_collector() : nullptr;
  if (!collector) throw Error("No MCP collector available");
  return collector;
}

Task<Json> mcp_call_tool(Json args, EdgeSession* client) {
  wire::RequestFields in(args);
  std::string tool_name = in.required_text("tool_name");
  Json arguments = in.map("arguments");
  auto collector = collector_of(client);
  in.failure().raise();
  co_return co_await collector->call_tool(std::move(tool_name), std::move(arguments));
}

Json mcp_list_servers(const Json&, EdgeSession* client) {
  auto collector = collector_of(client);
  std::vector<std::string> ids = collector->connected_server_ids();
  Json out = Json::object();
  out["servers"] = ids;
  out["count"] = ids.size();
  out["description"] = "List of connected MCP servers";
  return out;
}

// The task keeps the collector alive until it has run.
Task<> restart_servers(std::shared_ptr<MCPCollector> collector) {
  co_await collector->_reload_tools_and_save();
}

// A member taken as text, trimmed, that must not be blank.
std::string required_trimmed(const wire::RequestFields& in, const char* name) {
  std::string text = trim(in.written_text(name));
  if (text.empty()) throw Error(fmt::format("{} is required", name));
  return text;
}

// A private copy of an object-valued key of the configuration record.
Json record_copy(EdgeSession& client, const char* key) {
  Json value = client.edge_config().config->safe_get(key, Json::object());
  return value.is_object() ? value : Json::object();
}

void store_servers(EdgeSession& client, Json mcp_json, Json installed) {
  Json change = Json::object();
  change["mcp_json"] = std::move(mcp_json);
  change["installedMCPs"] = std::move(installed);
  client.edge_config().config->update_value(std::move(change), std::nullopt);
}

Json mcp_install_server(const Json& args, EdgeSession* client) {
  if (!client) throw Error("Client instance required");
  wire::RequestFields in(args);
  const Json server_args = in.list("args");
  const Json env = in.map("env");
  const std::string server_id = required_trimmed(in, "serverId");
  const std::string command = required_trimmed(in, "command");
  in.failure().raise();
  const std::vector<std::string> env_keys = keys_of(env);
  const auto& log = logger();
  log->info("Updating MCP server '{}' with command='{}', args={}, env_keys={}", server_id, command,
            py_repr(server_args), quoted_list(env_keys));

  if (!client->mcp_collector())
    client->set_mcp_collector(MCPCollector::create(client->edge_config()));

  Json mcp_json = record_copy(*client, "mcp_json");
  const Json mcp_json_before = mcp_json;
  log->info("mcp_json: {}", py_repr(with_secrets_masked(mcp_json)));
  if (!mcp_json.contains("mcpServers") || !mcp_json["mcpServers"].is_object())
    mcp_json["mcpServers"] = Json::object();
  Json server = Json::object();
  server["command"] = command;
  server["args"] = server_args;
  server["env"] = env;
  mcp_json["mcpServers"][server_id] = std::move(server);
  log->info("mcp_json after update: {}", py_repr(with_secrets_masked(mcp_json)));

  Json installed = record_copy(*client, "installedMCPs");
  Json previous = get_or(installed, server_id, Json::object());
  if (!previous.is_object()) previous = Json::object();
  auto present = [&](const char* key) {
    return previous.contains(key) && !previous[key].is_null();
  };
  const Json prev_tools = get_or(previous, "tools", nullptr);
  const bool is_new = previous.empty() || !truthy(prev_tools);

  Json entry = previous;
  entry["serverId"] = server_id;
  entry["id"] = present("id") ? previous["id"] : Json(server_id);
  entry["command"] = command;
  entry["args"] = server_args;
  Json merged_env =
      present("env") && previous["env"].is_object() ? previous["env"] : Json::object();
  for (auto it = env.begin(); it != env.end(); ++it) merged_env[it.key()] = *it;
  entry["env"] = std::move(merged_env);
  entry["tools"] = present("tools") ? prev_tools : Json::array();
  entry["registryId"] = present("registryId") ? previous["registryId"] : Json(server_id);
  entry["status"] = is_new ? "INSTALLING" : "STARTING";
  installed[server_id] = std::move(entry);

  const bool servers_unchanged = content_equal(mcp_json_before, mcp_json);
  store_servers(*client, std::move(mcp_json), std::move(installed));
  // The collector restarts its servers when the server list changes. Installing a server
  // exactly as it is configured changes no list, yet its status now reads "STARTING" (and the
  // server may have crashed): restart it here, or the status would never move on.
  if (servers_unchanged) {
    if (auto ex = current_executor()) {
      log->info("MCP server '{}' is configured as before, restarting the MCP servers", server_id);
      spawn_detached(*ex, restart_servers(client->mcp_collector()));
    }
  }

  Json out = Json::object();
  out["installed"] = true;
  out["serverId"] = server_id;
  out["command"] = command;
  out["args"] = server_args;
  out["env_keys"] = env_keys;
  return out;
}

Json mcp_uninstall_server(const Json& args, EdgeSession* client) {
  if (!client) throw Error("Client instance required");
  const std::string server_id = required_trimmed(wire::RequestFields(args), "serverId");
  const auto& log = logger();
  log->info("Uninstalling MCP server '{}'", server_id);

  Json mcp_json = record_copy(*client, "mcp_json");
  if (mcp_json.contains("mcpServers") && mcp_json["mcpServers"].is_object() &&
      mcp_json["mcpServers"].erase(server_id) > 0)
    log->info("Removed '{}' from mcp_json mcpServers", server_id);
  Json installed = record_copy(*client, "installedMCPs");
  if (installed.erase(server_id) > 0) log->info("Removed '{}' from installedMCPs", server_id);

  store_servers(*client, std::move(mcp_json), std::move(installed));

  Json out = Json::object();
  out["uninstalled"] = true;
  out["serverId"] = server_id;
  out["message"] = fmt::format("MCP server '{}' has been completely removed", server_id);
  return out;
}

// --- the table --------------------------------------------------------------------------

FunctionParam required(std::string name) { return FunctionParam{std::move(name), std::nullopt}; }
FunctionParam with_default(std::string name, Json fallback) {
  return FunctionParam{std::move(name), std::move(fallback)};
}

FunctionRegistry make_function_registry() {
  FunctionRegistry r;
  EdgeFunction default_path{{}, false, plain<get_os_aware_default_path>};
  // Without a name the call answers "Folder name cannot be empty", as for a blank one.
  EdgeFunction make_dir{{required("path"), with_default("name", nullptr)}, false, create_directory};

  r.register_function("list_available_functions", {{}, false, plain<list_available_functions>});
  r.register_function("get_current_directory", {{}, false, plain<get_current_directory>});
  r.register_function("get_environment_variable",
                      {{required("var_name")}, false, plain<get_environment_variable>});
  r.register_function("get_system_info", {{}, false, get_system_info});
  r.register_function("get_os_aware_default_path", default_path);
  r.register_function("create_directory", make_dir);
  r.register_function("getOSAwareDefaultPath", default_path);
  r.register_function("createDirectory", make_dir);
  r.register_function("execute_shell_command",
                      {{required("command"), with_default("timeout", SHELL_COMMAND_TIMEOUT),
                        with_default("root_path", "")},
                       true,
                       execute_shell_command});
  r.register_function(
      "mcp_call_tool",
      {{required("tool_name"), with_default("arguments", nullptr)}, true, mcp_call_tool});
  r.register_function("mcp_list_servers", {{}, true, plain<mcp_list_servers>});
  r.register_function("mcp_install_server",
                      {{required("serverId"), required("command"), with_default("args", nullptr),
                        with_default("env", nullptr)},
                       true,
                       plain<mcp_install_server>});
  r.register_function("mcp_uninstall_server",
                      {{required("serverId")}, true, plain<mcp_uninstall_server>});
  return r;
}

// The members of `args` bound to the declared arguments of `function`, defaults filled in.
Json bind_arguments(const std::string& name, const EdgeFunction& function, Json args) {
  // A function that declares no arguments ignores what the caller sent.
  if (function.params.empty() && !function.takes_client) return Json::object();
  if (args.is_null()) args = Json::object();
  if (!args.is_object())
    throw Error(fmt::format("The arguments of {} must be a map of named values, got {}", name,
                            py_repr(args)));
  std::vector<std::string> declared;
  for (const auto& p : function.params) declared.push_back(p.name);
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (std::find(declared.begin(), declared.end(), it.key()) == declared.end())
      throw Error(fmt::format("{}() got an unexpected argument '{}' (its arguments: {})", name,
                              it.key(), quoted_list(declared)));
  }
  Json bound = Json::object();
  for (const auto& p : function.params) {
    if (auto it = args.find(p.name); it != args.end())
      bound[p.name] = *it;
    else if (p.default_value)
      bound[p.name] = *p.default_value;
    else
      throw Error(fmt::format("{}() is missing its required argument '{}'", name, p.name));
  }
  return bound;
}

}  // namespace

void FunctionRegistry::register_function(std::string name, EdgeFunction function) {
  for (auto& [n, f] : entries_) {
    if (n == name) {
      f = std::move(function);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(function));
}

const EdgeFunction* FunctionRegistry::find(std::string_view name) const {
  for (const auto& [n, f] : entries_)
    if (n == name) return &f;
  return nullptr;
}

std::vector<std::string> FunctionRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [n, f] : entries_) out.push_back(n);
  return out;
}

const FunctionRegistry FUNCTION_REGISTRY = make_function_registry();

Task<Json> execute_function(std::string function_name, Json args, EdgeSession& client) {
  const EdgeFunction* function = FUNCTION_REGISTRY.find(function_name);
  if (!function) {
    logger()->warn("Unknown function: {}", function_name);
    throw Error(fmt::format("Unknown function: {}. Available functions: {}", function_name,
                            quoted_list(FUNCTION_REGISTRY.names())));
  }
  EdgeSession* session = nullptr;
  if (starts_with(function_name, "mcp_") || function_name == "execute_shell_command") {
    session = &client;
    if (args.is_object()) args.erase("client_instance");
  }
  Json bound = bind_arguments(function_name, *function, std::move(args));
  co_return co_await function->body(std::move(bound), session);
}

}  // namespace corvane
