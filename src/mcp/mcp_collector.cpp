#include "mcp/mcp_collector.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <filesystem>
#include <map>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "mcp/client/mcp_client.hpp"
#include "mcp/mcp_config.hpp"
#include "state/edge_config.hpp"

namespace corvane {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("corvane-mcp"); }

// Tool list changes are grouped: listed again once quiet this long, or this long after the first.
constexpr auto kToolChangeQuiet = std::chrono::milliseconds(250);
constexpr auto kToolChangeMaxWait = std::chrono::seconds(2);

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool non_empty_object(const Json* v) { return v && v->is_object() && !v->empty(); }

// "mcpServers" when it is not empty, else "mcp"."servers", else an empty object.
Json configured_servers(const Json& mcp_json) {
  if (const Json* s = member(mcp_json, "mcpServers"); non_empty_object(s)) return *s;
  if (const Json* mcp = member(mcp_json, "mcp"))
    if (const Json* s = member(*mcp, "servers"); s && s->is_object()) return *s;
  return Json::object();
}

// Members whose value is null left out, at every depth.
Json without_nulls(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!it->is_null()) out[it.key()] = without_nulls(*it);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(without_nulls(e));
    return out;
  }
  return v;
}

// The text of a result's text blocks, for a result the server marks as an error.
std::string error_result_text(const Json& result) {
  std::string text;
  if (const Json* content = member(result, "content"); content && content->is_array()) {
    for (const auto& block : *content) {
      if (block.is_object() && block.value("type", "") == "text") {
        if (!text.empty()) text += "\n";
        text += as_text(get_or(block, "text", ""));
      }
    }
  }
  return text.empty() ? "The tool reported an error: " + dump_utf8(result) : text;
}

// The start of the "tool_call" event record, shared by a call's success and failure.
Json tool_call_event(const std::string& own_name, const std::string& server_id,
                     const Json& arguments) {
  Json event = Json::object();
  event["type"] = "tool_call";
  event["call_tool"] = own_name;
  event["server_id"] = server_id;
  event["arguments"] = arguments;
  return event;
}

// The client configuration for the log, its secrets masked.
Json masked_client_config(const Json& server_map) {
  return Json{{"mcpServers", with_secrets_masked(server_map)}};
}

}  // namespace

Json group_tools_by_server(const Json& tools, const Json& servers) {
  std::vector<std::string> ids;
  if (servers.is_object())
    for (auto it = servers.begin(); it != servers.end(); ++it) ids.push_back(it.key());
  Json groups = Json::object();
  if (ids.size() == 1) {
    groups[ids.front()] = tools.is_array() ? tools : Json::array();
    return groups;
  }
  std::map<std::string, std::string> alias;
  for (const auto& id : ids) {
    alias[id] = id;
    std::string dashed = id;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    alias.emplace(dashed, id);
  }
  groups["global"] = Json::array();
  if (tools.is_array()) {
    for (const auto& tool : tools) {
      std::string name = as_text(get_or(tool, "name", ""));
      auto sep = name.find('_');
      if (sep != std::string::npos) {
        if (auto a = alias.find(name.substr(0, sep)); a != alias.end()) {
          if (!groups.contains(a->second)) groups[a->second] = Json::array();
          groups[a->second].push_back(tool);
          continue;
        }
      }
      groups["global"].push_back(tool);
    }
  }
  if (groups["global"].empty()) groups.erase("global");
  return groups;
}

std::pair<std::string, std::string> extract_server_id(const std::string& tool_name) {
  auto sep = tool_name.find('_');
  if (sep == std::string::npos) return {"unknown", tool_name};
  return {tool_name.substr(0, sep), tool_name.substr(sep + 1)};
}

// --- construction -------------------------------------------------------------------------

MCPCollector::MCPCollector(EdgeConfig& edge_config, mcp::ClientOptions client_options)
    : edge_config_(edge_config),
      config_(edge_config.config),
      client_options_(std::move(client_options)),
      log_handler_(std::make_shared<MCPLogHandler>()),
      changes_(kToolChangeQuiet, kToolChangeMaxWait) {
  // What each server speaks is worth keeping across reloads: a legacy server is probed once.
  if (!client_options_.eras) client_options_.eras = std::make_shared<mcp::EraMemory>();
}

std::shared_ptr<MCPCollector> MCPCollector::create(EdgeConfig& edge_config,
                                                   mcp::ClientOptions client_options) {
  std::shared_ptr<MCPCollector> collector(new MCPCollector(edge_config, std::move(client_options)));
  collector->subscribe_to_config_changes();
  return collector;
}

MCPCollector::~MCPCollector() {
  if (unsubscribe_) unsubscribe_();
}

void MCPCollector::subscribe_to_config_changes() {
  std::weak_ptr<MCPCollector> weak = weak_from_this();
  unsubscribe_ =
      config_->subscribe_async([weak](const Json& change) { return on_change_task(weak, change); });
  logger()->info("Subscribed to MCP config changes");
}

Task<> MCPCollector::on_change_task(std::weak_ptr<MCPCollector> weak, Json change) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->on_config_change(std::move(change));
}

// --- reading state ------------------------------------------------------------------------

std::optional<std::string> MCPCollector::config_file_path() const {
  std::lock_guard lock(mutex_);
  return config_file_path_;
}

std::shared_ptr<mcp::McpClient> MCPCollector::unified_client() const {
  std::lock_guard lock(mutex_);
  return unified_client_;
}

Json MCPCollector::server_id_to_registry_id() const {
  std::lock_guard lock(mutex_);
  return server_id_to_registry_id_;
}

std::vector<std::string> MCPCollector::connected_server_ids() const {
  auto client = unified_client();
  return client ? client->running_server_ids() : std::vector<std::string>{};
}

std::string MCPCollector::registry_id_of(const std::string& server_id) const {
  std::lock_guard lock(mutex_);
  auto it = server_id_to_registry_id_.find(server_id);
  return it != server_id_to_registry_id_.end() && it->is_string() ? it->get<std::string>()
                                                                  : server_id;
}

// --- the file -----------------------------------------------------------------------------

Json MCPCollector::read_config_file(const std::string& path) const {
  return parse_raw_config_file(path);
}

Json MCPCollector::server_map_of(const Json& content) const { return process_config(content); }

void MCPCollector::save_config(const Json& content) const {
  auto path = config_file_path();
  if (path) save_config_to_file(*path, content);
}

void MCPCollector::store_registry_mapping(const Json& content) {
  Json mapping = build_registry_mapping(content);
  std::lock_guard lock(mutex_);
  server_id_to_registry_id_ = std::move(mapping);
}

// --- reacting to the configuration --------------------------------------------------------

Task<> MCPCollector::on_config_change(Json change) {
  auto self = shared_from_this();
  if (const Json* p = member(change, "mcp_config_path");
      p && p->is_string() && !p->get_ref<const std::string&>().empty()) {
    std::string config_path = p->get<std::string>();
    logger()->info("MCP config path set to: {}, loading...", config_path);
    bool start_servers = false;
    try {
      Json content = read_config_file(config_path);
      store_registry_mapping(content);
      // The record outlives edges: a later edge's collector finds the file's servers there
      // already, so no change of "mcp_json" would ever start them for it.
      start_servers = !unified_client() &&
                      content_equal(config_->safe_get("mcp_json", Json::object()), content) &&
                      non_empty_object(member(content, "mcpServers"));
      edge_config_.set_mcp_json(content);
      {
        std::lock_guard lock(mutex_);
        config_file_path_ = config_path;
      }
      logger()->info("Loaded MCP config from: {}", config_path);
    } catch (const std::exception& e) {
      logger()->error("Failed to load MCP config from {}: {}", config_path, e.what());
    }
    if (start_servers) co_await reload_tools_and_save();
    co_return;
  }
  if (const Json* j = member(change, "mcp_json"); non_empty_object(j)) {
    logger()->info("MCP JSON config changed, reloading tools and saving to file");
    co_await reload_tools_and_save();
  }
}

Task<> MCPCollector::reload_tools_and_save() {
  auto self = shared_from_this();
  Json copy = config_->safe_get("mcp_json", Json::object());
  if (!copy.is_object()) copy = Json::object();
  std::string failure;
  try {
    store_registry_mapping(copy);
    set_servers_status_optimistically(copy);
    Json tools = co_await setup_client_and_tools(copy);
    save_config(copy);
    logger()->info("Auto-reloaded {} tools and saved config to file", tools.size());
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  if (!failure.empty()) {
    logger()->error("Error reloading tools and saving config: {}", failure);
    set_installed_mcps(Json::array(), true);
  }
}

void MCPCollector::set_servers_status_optimistically(const Json& content) {
  const Json* servers = member(content, "mcpServers");
  if (!non_empty_object(servers)) return;
  Json installed = config_->safe_get("installedMCPs", Json::object());
  if (!installed.is_object()) installed = Json::object();
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    const std::string& server_id = it.key();
    Json previous = get_or(installed, server_id, Json::object());
    if (!previous.is_object()) previous = Json::object();
    const Json* prev_tools = member(previous, "tools");
    bool known = prev_tools && prev_tools->is_array() && !prev_tools->empty();
    Json entry = previous;
    entry["serverId"] = server_id;
    Json prev_id = get_or(previous, "id", nullptr);
    entry["id"] = truthy(prev_id) ? prev_id : Json(server_id);
    entry["registryId"] = registry_id_of(server_id);
    entry["status"] = known ? "STARTING" : "INSTALLING";
    entry["tools"] = known ? *prev_tools : Json::array();
    Json prev_env = get_or(previous, "env", nullptr);
    entry["env"] = prev_env.is_object() ? prev_env : Json::object();
    installed[server_id] = std::move(entry);
  }
  config_->update_value(Json{{"installedMCPs", installed}});
  logger()->info("Optimistically set {} servers with appropriate status", servers->size());
}

Task<Json> MCPCollector::setup_client_and_tools(Json content) {
  auto self = shared_from_this();
  if (!non_empty_object(member(content, "mcpServers"))) {
    logger()->info("No MCP servers defined in config, clearing tools");
    std::lock_guard lock(mutex_);
    unified_client_.reset();
    co_return Json::array();
  }
  Json server_map = server_map_of(content);
  if (server_map.empty()) {
    logger()->info("No valid MCP servers after processing, clearing tools");
    std::lock_guard lock(mutex_);
    unified_client_.reset();
    co_return Json::array();
  }
  logger()->info("MCP client configuration:\n{}", dump_pretty(masked_client_config(server_map), 2));

  auto handler = log_handler_;
  mcp::McpHandlers handlers;
  handlers.on_log = [handler](const Json& params, const std::string&) {
    handler->mcp_log_handler(params);
  };
  std::weak_ptr<MCPCollector> weak = weak_from_this();
  handlers.on_message = [handler, weak](const mcp::ServerMessage& m) {
    handler->mcp_message_handler(m);
    if (m.kind == mcp::ServerMessage::Kind::notification &&
        m.method == "notifications/tools/list_changed")
      if (auto self = weak.lock()) self->tool_list_changed(m.server_id);
  };
  Json client_config = Json::object();
  client_config["mcpServers"] = std::move(server_map);
  auto ex = co_await asio::this_coro::executor;
  auto client = std::make_shared<mcp::McpClient>(ex, client_config, handlers, client_options_);
  {
    std::lock_guard lock(mutex_);
    unified_client_ = client;
  }
  logger()->info("MCP client created, listing tools...");
  auto outcomes = co_await client->list_tools_by_server();
  std::vector<Json> listed;
  std::vector<std::string> errors;
  {
    std::lock_guard lock(mutex_);
    listed_client_ = client.get();
    listed_.clear();
    listing_errors_.clear();
    for (auto& o : outcomes) {
      if (o.error.empty()) {
        listed.insert(listed.end(), o.tools.begin(), o.tools.end());
        listed_.emplace_back(o.server_id, std::move(o.tools));
      } else {
        listing_errors_[o.server_id] = o.error;
        errors.push_back(o.error);
      }
    }
  }
  if (outcomes.size() > 1)
    for (const auto& o : outcomes)
      if (!o.error.empty())
        logger()->error("Could not list the tools of MCP server '{}': {}", o.server_id, o.error);
  if (errors.size() == outcomes.size() && !errors.empty())
    throw Error(fmt::format("{}", fmt::join(errors, "\n")));
  Json tools = serialize_tools(listed);
  logger()->info("Retrieved {} tools from MCP servers", tools.size());
  set_installed_mcps(tools);
  co_return tools;
}

Json MCPCollector::serialize_tools(const std::vector<Json>& tools) {
  Json out = Json::array();
  for (const auto& tool : tools) {
    Json schema = get_or(tool, "inputSchema", nullptr);
    out.push_back({{"name", get_or(tool, "name", "")},
                   {"description", get_or(tool, "description", nullptr)},
                   {"inputSchema", schema.is_object() ? schema : Json::object()}});
  }
  return out;
}

void MCPCollector::set_installed_mcps(const Json& tools, bool listing_failed) {
  Json mcp_json = config_->safe_get("mcp_json", Json::object());
  Json servers = configured_servers(mcp_json);
  Json groups = listing_failed ? Json::object() : group_tools_by_server(tools, servers);
  Json installed = Json::object();
  for (auto it = groups.begin(); it != groups.end(); ++it) {
    Json records = Json::array();
    for (const auto& t : *it)
      records.push_back({{"name", get_or(t, "name", "")},
                         {"description", get_or(t, "description", nullptr)},
                         {"inputSchema", get_or(t, "inputSchema", Json::object())}});
    installed[it.key()] = {{"registryId", registry_id_of(it.key())},
                           {"status", "READY"},
                           {"tools", std::move(records)},
                           {"env", Json::object()}};
  }
  std::map<std::string, std::string> errors;
  {
    std::lock_guard lock(mutex_);
    errors = listing_errors_;
  }
  for (auto it = servers.begin(); it != servers.end(); ++it) {
    if (installed.contains(it.key())) continue;
    Json env = get_or(*it, "env", nullptr);
    std::string client_id = it.key();
    std::replace(client_id.begin(), client_id.end(), '_', '-');
    auto why = errors.find(client_id);
    std::string error = why != errors.end()
                            ? why->second
                            : fmt::format("MCP server '{}' offers no tools", it.key());
    installed[it.key()] = {{"registryId", registry_id_of(it.key())},
                           {"status", "CRASHED"},
                           {"tools", Json::array()},
                           {"env", env.is_object() ? env : Json::object()},
                           {"error", error}};
  }
  logger()->info("Setting MCPs (via collector): {} servers", installed.size());
  config_->update_value(Json{{"installedMCPs", installed}});
}

// --- tool lists that change ---------------------------------------------------------------

void MCPCollector::tool_list_changed(const std::string& server_id) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    changes_.note(server_id, ToolChangeDebouncer::Clock::now());
    start = !relisting_;
    relisting_ = true;
  }
  logger()->debug("MCP server '{}' announced a change of its tools", server_id);
  if (!start) return;
  auto client = unified_client();
  if (!client) {
    std::lock_guard lock(mutex_);
    relisting_ = false;
    return;
  }
  spawn_detached(client->executor(), relist_after_changes(weak_from_this()), "corvane-mcp");
}

// Waits for each group of announcements to settle, then lists the servers named again.
Task<> MCPCollector::relist_after_changes(std::weak_ptr<MCPCollector> weak) {
  for (;;) {
    std::optional<ToolChangeDebouncer::Clock::time_point> due;
    {
      auto self = weak.lock();
      if (!self) co_return;
      std::lock_guard lock(self->mutex_);
      due = self->changes_.deadline();
      if (!due) {
        self->relisting_ = false;
        co_return;
      }
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *due);
    co_await timer.async_wait(asio::use_awaitable);
    auto self = weak.lock();
    if (!self) co_return;
    std::vector<std::string> ids;
    {
      std::lock_guard lock(self->mutex_);
      ids = self->changes_.take(ToolChangeDebouncer::Clock::now());
    }
    if (!ids.empty()) co_await self->relist(std::move(ids));
  }
}

Task<> MCPCollector::relist(std::vector<std::string> server_ids) {
  auto self = shared_from_this();
  auto client = unified_client();
  if (!client) co_return;
  bool changed = false;
  for (const auto& id : server_ids) {
    std::vector<Json> tools;
    try {
      tools = co_await client->list_tools_of(id);
    } catch (const std::exception& e) {
      if (is_cancellation(e)) throw;
      logger()->warn("Could not list the tools of MCP server '{}' again: {}", id, e.what());
      continue;
    }
    std::lock_guard lock(mutex_);
    if (listed_client_ != client.get()) {
      // Its first listing is still under way (or the client was replaced): that listing, or
      // the next announcement, tells the current state.
      if (unified_client_ == client) changes_.note(id, ToolChangeDebouncer::Clock::now());
      continue;
    }
    logger()->info("MCP server '{}' changed its tools: {} now", id, tools.size());
    listing_errors_.erase(id);
    auto entry =
        std::find_if(listed_.begin(), listed_.end(), [&](const auto& e) { return e.first == id; });
    if (entry != listed_.end())
      entry->second = std::move(tools);
    else
      listed_.emplace_back(id, std::move(tools));
    changed = true;
  }
  if (!changed) co_return;
  std::vector<Json> all;
  {
    std::lock_guard lock(mutex_);
    if (listed_client_ != client.get()) co_return;
    for (const auto& server : client->server_ids())
      for (const auto& [id, tools] : listed_)
        if (id == server) all.insert(all.end(), tools.begin(), tools.end());
  }
  set_installed_mcps(serialize_tools(all));
}

// --- operations ---------------------------------------------------------------------------

Task<Json> MCPCollector::list_tools() {
  auto self = shared_from_this();
  auto client = unified_client();
  if (!client) throw Error("No MCP client available");
  std::vector<Json> tools = co_await client->list_tools();
  co_return serialize_tools(tools);
}

Task<Json> MCPCollector::call_tool(std::string tool_name, Json arguments) {
  auto self = shared_from_this();
  auto client = unified_client();
  if (!client) throw Error("No MCP client available - call load_from_file first");
  auto [server_id, own_name] = extract_server_id(tool_name);
  std::string failure;
  try {
    Json result = co_await client->call_tool(tool_name, arguments);
    if (get_or(result, "isError", false) == true) throw Error(error_result_text(result));
    Json result_json = nullptr;
    Json text = nullptr;
    if (const Json* content = member(result, "content"); content && content->is_array()) {
      result_json = Json::array();
      for (const auto& block : *content) result_json.push_back(without_nulls(block));
    } else {
      text = result.is_string() ? result : Json(dump_utf8(result));
    }
    Json event = tool_call_event(own_name, server_id, arguments);
    event["result_json"] = result_json;
    event["success"] = true;
    emit_mcp_event(event);
    Json reply = Json::object();
    reply["result_json"] = std::move(result_json);
    reply["result"] = std::move(text);
    co_return reply;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = e.what();
  }
  try {
    Json event = tool_call_event(own_name, server_id, arguments);
    event["error"] = failure;
    event["success"] = false;
    emit_mcp_event(event);
  } catch (const std::exception& e) {
    logger()->error("MCP event callback failed: {}", e.what());
  }
  logger()->error("Error calling tool {}: {}", tool_name, failure);
  Json reply = Json::object();
  reply["error"] = failure;
  reply["success"] = false;
  co_return reply;
}

Task<Json> MCPCollector::load_from_file(std::string path) {
  auto self = shared_from_this();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    logger()->warn("MCP config file not found: {}", path);
    co_return Json::object();
  }
  {
    std::lock_guard lock(mutex_);
    config_file_path_ = path;
  }
  std::string failure;
  try {
    Json content = read_config_file(path);
    store_registry_mapping(content);
    Json update = Json::object();
    update["mcp_json"] = content;
    config_->update_value(std::move(update), std::nullopt, false);
    set_servers_status_optimistically(content);
    Json tools = co_await setup_client_and_tools(content);
    Json server_map = server_map_of(content);
    logger()->info("Initial MCP load complete: {} tools from {} servers", tools.size(),
                   server_map.size());
    Json loaded = Json::object();
    for (auto it = server_map.begin(); it != server_map.end(); ++it) loaded[it.key()] = true;
    co_return loaded;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    failure = log_text(e);
  }
  logger()->error("Error loading MCP servers: {}", failure);
  co_return Json::object();
}

void load_mcp_if_exists(EdgeConfig& edge_config) {
  auto edge_logger = log::get("corvane-edge");
  auto config_path = ensure_mcp_config_exists();
  if (!config_path) {
    edge_logger->error("Could not create or find MCP config file");
    return;
  }
  edge_logger->info("Found MCP config at: {}", *config_path);
  edge_config.config->update_value(Json{{"mcp_config_path", *config_path}});
}

}  // namespace corvane
