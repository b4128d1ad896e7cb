#include "mcp/client/mcp_client.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "core/async_event.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "mcp/client/server_connection.hpp"

namespace corvane::mcp {

namespace {

// A server that stops reading its input must fail our write, not end our process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

template <typename T>
Task<T> on_loop(Executor target, Task<T> task) {
  auto here = co_await asio::this_coro::executor;
  if (here == target) co_return co_await std::move(task);
  co_return co_await asio::co_spawn(target, std::move(task), asio::use_awaitable);
}

std::vector<ServerLaunch> launches_from_config(const Json& config) {
  std::vector<ServerLaunch> launches;
  auto servers = get_or(config, "mcpServers", Json::object());
  if (!servers.is_object()) return launches;
  for (const auto& [id, entry] : servers.items())
    launches.push_back(server_launch_from_entry(id, entry));
  return launches;
}

}  // namespace

struct McpClient::Impl : std::enable_shared_from_this<McpClient::Impl> {
  using ServerTools = McpClient::ServerTools;

  Executor ex;
  std::vector<std::shared_ptr<ServerConnection>> servers;
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    for (auto& s : servers) s->close();
  }

  std::shared_ptr<ServerConnection> server(const std::string& id) const {
    for (const auto& s : servers)
      if (s->id() == id) return s;
    throw Error(fmt::format("No MCP server '{}' is configured", id));
  }

  // The server's tools under the names this client lists them by.
  std::vector<Json> as_listed(const ServerConnection& s, std::vector<Json> tools) const {
    if (servers.size() > 1)
      for (auto& tool : tools)
        if (tool.is_object()) tool["name"] = s.id() + "_" + as_text(get_or(tool, "name", ""));
    return tools;
  }

  Task<std::vector<ServerTools>> list_tools_by_server() {
    auto self = shared_from_this();
    if (closed) throw Error("MCP client is closed");
    struct State {
      explicit State(std::size_t n) : outcomes(n), remaining(n) {}
      AsyncEvent done;
      std::vector<ServerTools> outcomes;
      std::size_t remaining;
    };
    auto state = std::make_shared<State>(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
      state->outcomes[i].server_id = servers[i]->id();
      asio::co_spawn(ex, servers[i]->list_tools(),
                     [state, i](std::exception_ptr ep, std::vector<Json> tools) {
                       ServerTools& o = state->outcomes[i];
                       if (ep) {
                         o.error = failure_text(ep);
                         if (o.error.empty()) o.error = "unknown failure";
                       } else {
                         o.tools = std::move(tools);
                       }
                       if (--state->remaining == 0) state->done.set();
                     });
    }
    if (state->remaining > 0) co_await state->done.wait();
    for (std::size_t i = 0; i < servers.size(); ++i)
      state->outcomes[i].tools = as_listed(*servers[i], std::move(state->outcomes[i].tools));
    co_return std::move(state->outcomes);
  }

  Task<std::vector<Json>> list_tools() {
    auto self = shared_from_this();
    if (closed) throw Error("MCP client is closed");
    if (servers.size() == 1) co_return co_await servers.front()->list_tools();
    auto outcomes = co_await list_tools_by_server();
    std::vector<Json> all;
    std::vector<std::string> errors;
    bool any_ok = false;
    for (auto& o : outcomes) {
      if (!o.error.empty()) {
        log::get("corvane-mcp")
            ->error("Could not list the tools of MCP server '{}': {}", o.server_id, o.error);
        errors.push_back(o.error);
        continue;
      }
      any_ok = true;
      for (auto& tool : o.tools) all.push_back(std::move(tool));
    }
    if (!any_ok && !errors.empty()) throw Error(fmt::format("{}", fmt::join(errors, "\n")));
    co_return all;
  }

  Task<std::vector<Json>> list_tools_of(std::string id) {
    auto self = shared_from_this();
    if (closed) throw Error("MCP client is closed");
    auto s = server(id);
    co_return as_listed(*s, co_await s->list_tools());
  }

  Task<Json> request(std::string id, std::string method, Json params) {
    auto self = shared_from_this();
    if (closed) throw Error("MCP client is closed");
    co_return co_await server(id)->request(std::move(method), std::move(params));
  }

  Task<Json> call_tool(std::string name, Json arguments) {
    auto self = shared_from_this();
    if (closed) throw Error("MCP client is closed");
    if (servers.empty())
      throw Error(fmt::format("Unknown tool '{}': no MCP server is configured", name));
    if (servers.size() == 1)
      co_return co_await servers.front()->call_tool(name, std::move(arguments));
    auto sep = name.find('_');
    if (sep != std::string::npos) {
      std::string server_id = name.substr(0, sep);
      for (auto& s : servers)
        if (s->id() == server_id)
          co_return co_await s->call_tool(name.substr(sep + 1), std::move(arguments));
    }
    throw Error(
        fmt::format("Unknown tool '{}': its name does not start with the id of a "
                    "configured MCP server and '_'",
                    name));
  }
};

McpClient::McpClient(Executor ex, std::vector<ServerLaunch> servers, McpHandlers handlers,
                     ClientOptions options)
    : impl_(std::make_shared<Impl>()) {
  ignore_sigpipe();
  impl_->ex = ex;
  for (auto& launch : servers) {
    ids_.push_back(launch.id);
    impl_->servers.push_back(
        std::make_shared<ServerConnection>(ex, std::move(launch), handlers, options));
  }
}

McpClient::McpClient(Executor ex, const Json& config, McpHandlers handlers, ClientOptions options)
    : McpClient(std::move(ex), launches_from_config(config), std::move(handlers),
                std::move(options)) {}

McpClient::~McpClient() { close(); }

void McpClient::close() {
  auto impl = impl_;
  asio::dispatch(impl->ex, [impl] { impl->close(); });
}

Executor McpClient::executor() const { return impl_->ex; }

std::vector<std::string> McpClient::running_server_ids() const {
  std::vector<std::string> ids;
  for (const auto& s : impl_->servers)
    if (s->running()) ids.push_back(s->id());
  return ids;
}

Task<std::vector<Json>> McpClient::list_tools() {
  auto impl = impl_;
  co_return co_await on_loop(impl->ex, impl->list_tools());
}

Task<std::vector<McpClient::ServerTools>> McpClient::list_tools_by_server() {
  auto impl = impl_;
  co_return co_await on_loop(impl->ex, impl->list_tools_by_server());
}

Task<std::vector<Json>> McpClient::list_tools_of(std::string server_id) {
  auto impl = impl_;
  co_return co_await on_loop(impl->ex, impl->list_tools_of(std::move(server_id)));
}

Task<Json> McpClient::request(std::string server_id, std::string method, Json params) {
  auto impl = impl_;
  co_return co_await on_loop(
      impl->ex, impl->request(std::move(server_id), std::move(method), std::move(params)));
}

Task<Json> McpClient::call_tool(std::string name, Json arguments) {
  auto impl = impl_;
  co_return co_await on_loop(impl->ex, impl->call_tool(std::move(name), std::move(arguments)));
}

}  // namespace corvane::mcp
