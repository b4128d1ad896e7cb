#include "mcp/client/server_connection.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <optional>
#include <set>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/client/stdio_link.hpp"
#include "platform/process.hpp"

namespace corvane::mcp {

const std::vector<std::string> supported_protocol_versions = {"2025-11-25", "2025-06-18",
                                                              "2025-03-26", "2024-11-05"};
const std::string modern_protocol_version = "2026-07-28";

namespace {

using namespace std::chrono_literals;

// Rounds of input a server may ask for before one request is given up.
constexpr int kMaxInputRounds = 8;

// Errors that only a modern server answers with, so the probe's answer shows its era.
bool is_modern_error(std::optional<std::int64_t> code) {
  return code && (*code == -32020 || *code == -32021 || *code == -32022);
}

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::string resolve_command(const std::string& server_id, const std::string& command,
                            const std::string& path_value) {
  if (command.find('/') != std::string::npos) return command;
  const std::string search = path_value.empty() ? platform::DEFAULT_SEARCH_PATH : path_value;
  if (auto found = platform::find_in_path(command, search)) return *found;
  throw Error(fmt::format("Cannot start MCP server '{}': command '{}' not found in PATH ({})",
                          server_id, command, search));
}

ServerConnection::ServerConnection(Executor ex, ServerLaunch launch, McpHandlers handlers,
                                   ClientOptions options)
    : ex_(std::move(ex)),
      launch_(std::move(launch)),
      handlers_(std::move(handlers)),
      options_(std::move(options)),
      pause_(std::make_shared<asio::steady_timer>(ex_)) {
  if (!options_.eras) options_.eras = std::make_shared<EraMemory>();
}

ServerConnection::~ServerConnection() { close(); }

bool ServerConnection::running() const { return running_->load(); }

void ServerConnection::close() {
  if (closed_) return;
  closed_ = true;
  pause_->cancel();
  if (link_) link_->mark_dead(fmt::format("MCP server '{}' was closed", launch_.id), true);
  if (starting_) starting_->mark_dead(fmt::format("MCP server '{}' was closed", launch_.id), true);
}

Task<std::shared_ptr<RpcPeer>> ServerConnection::ensure_link() {
  if (closed_) throw Error(fmt::format("MCP server '{}' was closed", launch_.id));
  if (link_ && !link_->dead()) co_return link_;
  auto attempts_seen = start_attempts_;
  auto guard = co_await start_mutex_.lock();
  if (closed_) throw Error(fmt::format("MCP server '{}' was closed", launch_.id));
  if (link_ && !link_->dead()) co_return link_;
  // A start that failed while we waited answers us too, rather than one start per waiter.
  if (start_attempts_ != attempts_seen && !last_start_error_.empty())
    throw Error(last_start_error_);
  ++start_attempts_;
  last_start_error_ = "";
  std::string failure;
  try {
    auto link = co_await start_link();
    if (closed_) {
      link->mark_dead(fmt::format("MCP server '{}' was closed", launch_.id));
      throw Error(fmt::format("MCP server '{}' was closed", launch_.id));
    }
    link_ = link;
    co_return link;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  last_start_error_ = failure;
  throw Error(failure);
}

std::shared_ptr<RpcPeer> ServerConnection::spawn_process() {
  auto env = server_environment(launch_);
  std::string path_value;
  for (const auto& kv : env)
    if (starts_with(kv, "PATH=")) path_value = kv.substr(5);

  platform::SpawnOptions opts;
  opts.argv.push_back(resolve_command(launch_.id, launch_.command, path_value));
  for (const auto& a : launch_.args) opts.argv.push_back(a);
  opts.env = std::move(env);
  opts.cwd = launch_.cwd;
  opts.new_session = true;

  platform::Child child;
  try {
    child = platform::spawn(opts);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Cannot start MCP server '{}' ({}): {}", launch_.id, launch_.command,
                            e.what()));
  }
  auto link = std::make_shared<StdioLink>(ex_, launch_.id, handlers_, options_);
  link->start(std::move(child));
  log::get("corvane-mcp")->info("Started MCP server '{}' (pid {})", launch_.id, link->pid());
  return link;
}

Task<std::shared_ptr<RpcPeer>> ServerConnection::start_link() {
  if (!launch_.config_error.empty())
    throw Error(fmt::format("Cannot start MCP server '{}': {}", launch_.id, launch_.config_error));
  std::shared_ptr<RpcPeer> link;
  if (launch_.transport == TransportKind::http)
    link = std::make_shared<HttpLink>(ex_, launch_, handlers_, options_);
  else
    link = spawn_process();
  starting_ = link;

  std::string failure;
  struct ClearStarting {
    std::shared_ptr<RpcPeer>& slot;
    ~ClearStarting() { slot.reset(); }
  } clear_starting{starting_};
  try {
    co_await handshake(link);
    link->set_ready(running_);
    if (era_ == Era::modern) listen_for_changes(link);
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) {
      link->mark_dead(fmt::format("MCP server '{}' start was cancelled", launch_.id));
      throw;
    }
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    link->mark_dead(failure);
    throw Error(link->death().empty() ? failure : link->death());
  }
  co_return link;
}

// --- the handshake --------------------------------------------------------------------------

Task<> ServerConnection::handshake(std::shared_ptr<RpcPeer> link) {
  auto self = shared_from_this();
  auto startup_timeout =
      options_.startup_timeout.count() > 0 ? options_.startup_timeout : options_.request_timeout;
  std::string key = launch_key(launch_);
  Era known = options_.eras->get(key);
  if (known != Era::legacy) {
    // The probe waits for a booting server like any first request would, but a local legacy
    // server that ignores it must not hold the start for the whole start-up time. (A remote
    // one always answers, by HTTP status if nothing else.)
    bool remote = launch_.transport == TransportKind::http;
    auto probe = known == Era::modern || remote ? startup_timeout
                                                : std::min(options_.probe_timeout, startup_timeout);
    if (co_await discover(link, probe)) {
      options_.eras->set(key, Era::modern);
      co_return;
    }
  }
  co_await initialize(link, startup_timeout);
  options_.eras->set(key, Era::legacy);
}

// "server/discover": true when the server speaks the modern era (and the handshake is done),
// false when it is a legacy server. Throws when it cannot be reached or speaks no version of
// ours.
Task<bool> ServerConnection::discover(std::shared_ptr<RpcPeer> link,
                                      std::chrono::milliseconds timeout) {
  protocol_version_ = modern_protocol_version;
  era_ = Era::modern;
  std::optional<Json> result;
  std::vector<std::string> supported;
  bool legacy = false;
  bool remote = launch_.transport == TransportKind::http;
  try {
    // Cancelling tells nothing to a server that may not know the method; over HTTP it closes
    // the request's connection.
    result = co_await link->call("server/discover", with_meta(Json::object()), timeout, remote);
  } catch (const RpcError& e) {
    // Credentials that are refused are refused in either era.
    if (e.http_status() == 401 || e.http_status() == 403) throw;
    if (!is_modern_error(e.code())) {
      legacy = true;
    } else if (e.code() == -32022) {
      supported = texts_of(get_or(get_or(e.error(), "data", Json::object()), "supported", nullptr));
    } else {
      throw;
    }
  } catch (const SessionLost&) {
    legacy = true;
  } catch (const boost::system::system_error&) {
    throw;
  } catch (const Error&) {
    // No answer in time from a local server that still runs: a legacy server ignoring the
    // probe. A remote server that cannot be reached is not reached by "initialize" either.
    if (link->dead() || remote) throw;
    legacy = true;
  }
  era_ = Era::unknown;
  protocol_version_.clear();
  if (legacy) co_return false;
  if (result) {
    // Some legacy servers answer any method they do not know with an empty result: only a
    // discovery result (with its versions) shows a modern server.
    Json versions = get_or(*result, "supportedVersions", nullptr);
    if (!versions.is_array()) co_return false;
    supported = texts_of(versions);
  }
  if (contains(supported, modern_protocol_version)) {
    era_ = Era::modern;
    protocol_version_ = modern_protocol_version;
    server_capabilities_ = get_or(result.value_or(Json::object()), "capabilities", Json::object());
    if (!server_capabilities_.is_object()) server_capabilities_ = Json::object();
    link->negotiated(era_, protocol_version_);
    link->started();
    log::get("corvane-mcp")
        ->info("MCP server '{}' speaks protocol version {}", launch_.id, protocol_version_);
    co_return true;
  }
  // A modern server that also serves an older revision of ours serves it through "initialize".
  for (const auto& v : supported)
    if (contains(supported_protocol_versions, v)) co_return false;
  throw Error(
      fmt::format("MCP server '{}' speaks protocol versions {}, none of which this client "
                  "speaks ({} and {})",
                  launch_.id, quoted_list(supported), modern_protocol_version,
                  fmt::join(supported_protocol_versions, ", ")));
}

Task<> ServerConnection::initialize(std::shared_ptr<RpcPeer> link,
                                    std::chrono::milliseconds timeout) {
  Json params = {
      {"protocolVersion", supported_protocol_versions.front()},
      {"capabilities", options_.capabilities},
      {"clientInfo", {{"name", options_.client_name}, {"version", options_.client_version}}}};
  Json init = co_await link->call("initialize", std::move(params), timeout, false);
  Json version = get_or(init, "protocolVersion", nullptr);
  std::string v = version.is_string() ? version.get<std::string>() : version.dump();
  if (!contains(supported_protocol_versions, v)) {
    throw Error(
        fmt::format("MCP server '{}' answered with protocol version {}, which this client does not "
                    "speak (it speaks {})",
                    launch_.id, version.dump(), fmt::join(supported_protocol_versions, ", ")));
  }
  protocol_version_ = v;
  era_ = Era::legacy;
  server_capabilities_ = get_or(init, "capabilities", Json::object());
  if (!server_capabilities_.is_object()) server_capabilities_ = Json::object();
  link->negotiated(era_, protocol_version_);
  link->notify("notifications/initialized", nullptr);
  link->started();
}

// --- requests -------------------------------------------------------------------------------

Json ServerConnection::with_meta(Json params) const {
  if (!params.is_object()) params = Json::object();
  Json& meta = params["_meta"];
  if (!meta.is_object()) meta = Json::object();
  meta["io.modelcontextprotocol/protocolVersion"] = protocol_version_;
  meta["io.modelcontextprotocol/clientCapabilities"] = options_.capabilities;
  meta["io.modelcontextprotocol/clientInfo"] = {{"name", options_.client_name},
                                                {"version", options_.client_version}};
  if (!options_.log_level.empty()) meta["io.modelcontextprotocol/logLevel"] = options_.log_level;
  return params;
}

Json ServerConnection::answer_input_requests(const Json& requests) const {
  Json responses = Json::object();
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    std::string method = as_text(get_or(*it, "method", ""));
    const char* capability = method == "elicitation/create"       ? "elicitation"
                             : method == "sampling/createMessage" ? "sampling"
                             : method == "roots/list"             ? "roots"
                                                                  : nullptr;
    if (!capability || !options_.answer_input || !options_.capabilities.contains(capability))
      throw Error(fmt::format("MCP server '{}' asked for input this client does not offer ('{}')",
                              launch_.id, method));
    responses[it.key()] = options_.answer_input(method, get_or(*it, "params", Json::object()));
  }
  return responses;
}

Task<Json> ServerConnection::exchange(std::shared_ptr<RpcPeer> link, std::string method,
                                      Json params, HeaderList extra_headers) {
  Json next = params;
  for (int round = 0;; ++round) {
    Json sent = era_ == Era::modern ? with_meta(next) : next;
    Json result =
        co_await link->call(method, std::move(sent), options_.request_timeout, true, extra_headers);
    Json type = get_or(result, "resultType", "complete");
    if (type == "complete") co_return result;
    if (type != "input_required")
      throw Error(fmt::format("MCP server '{}' answered '{}' with a result of unknown type {}",
                              launch_.id, method, type.dump()));
    if (round + 1 >= kMaxInputRounds)
      throw Error(fmt::format("MCP server '{}' still asked for input after {} rounds of '{}'",
                              launch_.id, kMaxInputRounds, method));
    // The retry is a new request: the original parameters, the answers, and the server's state
    // exactly as it was given (or none when it gave none).
    next = params.is_object() ? params : Json::object();
    if (auto requests = get_or(result, "inputRequests", nullptr); requests.is_object())
      next["inputResponses"] = answer_input_requests(requests);
    if (result.contains("requestState")) next["requestState"] = result["requestState"];
  }
}

Task<Json> ServerConnection::request(std::string method, Json params, HeaderList extra_headers) {
  auto self = shared_from_this();
  for (int attempt = 0;; ++attempt) {
    auto link = co_await ensure_link();
    std::string lost;
    try {
      co_return co_await exchange(link, method, params, extra_headers);
    } catch (const SessionLost& e) {
      if (attempt > 0) throw;
      lost = e.what();
    } catch (const RequestTimedOut& e) {
      // A server that cannot list its tools is reported crashed: it must not go on running.
      if (method == "tools/list") link->mark_dead(fmt::format("{}; it was stopped", e.what()));
      throw;
    }
    // The request never ran: open a new session and send it again, once.
    log::get("corvane-mcp")->info("{}; opening a new session", lost);
    link->mark_dead(lost, true);
  }
}

void ServerConnection::listen_for_changes(const std::shared_ptr<RpcPeer>& link) {
  if (!options_.listen_for_changes) return;
  Json tools = get_or(server_capabilities_, "tools", nullptr);
  if (!tools.is_object() || get_or(tools, "listChanged", false) != true) return;
  Json params = with_meta({{"notifications", {{"toolsListChanged", true}}}});
  asio::co_spawn(ex_, listen_loop(link, std::move(params), launch_.id, pause_),
                 [id = launch_.id](std::exception_ptr ep) { log_task_failure(id, ep); });
}

// Keeps a "subscriptions/listen" request open until the run ends; a remote server's stream that
// ended is opened again, a little later each time it fails. The run's end fails the request;
// closing the connection cancels `pause` as well.
Task<> ServerConnection::listen_loop(std::weak_ptr<RpcPeer> weak, Json params, std::string id,
                                     std::shared_ptr<asio::steady_timer> pause) {
  auto wait = std::chrono::milliseconds(1000);
  for (;;) {
    auto link = weak.lock();
    if (!link || link->dead()) co_return;
    bool failed = false;
    try {
      co_await link->call("subscriptions/listen", params, kNoTimeout, true);
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      failed = true;
    } catch (const std::exception& e) {
      if (link->dead()) co_return;
      log::get("corvane-mcp")
          ->warn("MCP server '{}' ended its tool change stream: {}", id, e.what());
      failed = true;
    }
    if (link->dead()) co_return;
    link.reset();
    pause->expires_after(failed ? wait : std::chrono::milliseconds(1000));
    boost::system::error_code ec;
    co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (failed) wait = std::min(wait * 2, std::chrono::milliseconds(30'000));
  }
}

Task<std::vector<Json>> ServerConnection::list_tools() {
  auto self = shared_from_this();
  std::vector<Json> tools;
  Json cursor = nullptr;
  std::set<std::string> seen;
  for (;;) {
    Json params = nullptr;
    if (!cursor.is_null()) {
      params = Json::object();
      params["cursor"] = cursor;
    }
    Json page = co_await request("tools/list", std::move(params));
    if (auto t = page.find("tools"); t != page.end() && t->is_array())
      for (auto& tool : *t) tools.push_back(std::move(tool));
    auto next = page.find("nextCursor");
    if (next == page.end() || next->is_null() ||
        (next->is_string() && next->get_ref<const std::string&>().empty()))
      break;
    if (!seen.insert(next->dump()).second)
      throw Error(fmt::format("MCP server '{}' repeated the tool list cursor {}", launch_.id,
                              next->dump()));
    cursor = *next;
  }
  if (launch_.transport == TransportKind::http) {
    // Tools whose arguments are to be mirrored into headers, and those that cannot be called
    // rightly because their annotations are broken (left out, so the others stay usable).
    tool_headers_.clear();
    std::vector<Json> usable;
    for (auto& tool : tools) {
      std::string name = as_text(get_or(tool, "name", ""));
      try {
        auto headers = param_headers_of(get_or(tool, "inputSchema", Json::object()));
        if (!headers.empty()) tool_headers_[name] = std::move(headers);
        usable.push_back(std::move(tool));
      } catch (const Error& e) {
        log::get("corvane-mcp")
            ->warn("MCP server '{}': tool '{}' left out: {}", launch_.id, name, e.what());
      }
    }
    tools = std::move(usable);
  }
  co_return tools;
}

Task<Json> ServerConnection::call_tool(const std::string& name, Json arguments) {
  if (arguments.is_null()) arguments = Json::object();
  HeaderList headers;
  if (auto it = tool_headers_.find(name); it != tool_headers_.end())
    headers = param_header_values(it->second, arguments);
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = std::move(arguments);
  co_return co_await request("tools/call", std::move(params), std::move(headers));
}

}  // namespace corvane::mcp
