// MCP client figures against a real server (the reference "everything" server's echo tool):
// warm tool-call latency (median and 99th percentile over 1,000 sequential calls) and cold start
// (spawn, initialize, list tools; median of 10). bench/mcp/run.sh prints these beside the
// official TypeScript SDK client doing the same.
//
// Usage: mcp_client_bench [path of server-everything's dist/index.js]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/loop.hpp"
#include "mcp/client/mcp_client.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

Json config_for(const std::string& entry) {
  return {{"mcpServers", {{"everything", {{"command", "node"}, {"args", {entry}}}}}}};
}

Task<> settle(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<> run(std::string entry, bool& ok) {
  auto ex = co_await asio::this_coro::executor;
  mcp::ClientOptions options;
  // The SDK's client sends SIGTERM as soon as it closes; ours first closes the server's input
  // and waits this long. Kept short so that neither client's previous server is still running,
  // and taking CPU, while the next cold start is measured.
  options.shutdown_grace = std::chrono::milliseconds(50);

  std::vector<double> cold;
  for (int i = 0; i < 10; ++i) {
    auto start = Clock::now();
    auto client = std::make_shared<mcp::McpClient>(ex, config_for(entry), mcp::McpHandlers{}, options);
    auto tools = co_await client->list_tools();
    cold.push_back(ms_since(start));
    if (tools.empty()) throw std::runtime_error("no tools listed");
    client.reset();
    co_await settle(std::chrono::milliseconds(600));
  }

  auto client = std::make_shared<mcp::McpClient>(ex, config_for(entry), mcp::McpHandlers{}, options);
  co_await client->list_tools();
  // String literals in braced JSON inside a coroutine trip GCC 12; build the arguments first.
  Json warm_up = Json::object();
  warm_up["message"] = "warm-up";
  Json hello = Json::object();
  hello["message"] = "hello";
  for (int i = 0; i < 50; ++i) co_await client->call_tool("echo", warm_up);
  std::vector<double> warm;
  warm.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    auto start = Clock::now();
    Json r = co_await client->call_tool("echo", hello);
    warm.push_back(ms_since(start) * 1000.0);
    if (r["content"][0]["text"] != "Echo: hello") throw std::runtime_error("unexpected echo");
  }
  client.reset();
  co_await settle(std::chrono::milliseconds(600));

  fmt::print("corvane   warm call: median {:8.1f} us   p99 {:8.1f} us   (1,000 calls)\n",
             percentile(warm, 0.5), percentile(warm, 0.99));
  fmt::print("corvane   cold start: median {:7.1f} ms   (spawn, initialize, list tools; 10 runs)\n",
             percentile(cold, 0.5));
  ok = true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string entry = argc > 1 ? argv[1]
                               : std::string(CORVANE_SOURCE_DIR) +
                                     "/tests/node/node_modules/@modelcontextprotocol/"
                                     "server-everything/dist/index.js";
  log::setup(false);
  asio::io_context io;
  bool ok = false;
  asio::co_spawn(io, run(entry, ok), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fmt::print(stderr, "benchmark failed: {}\n", ex.what());
    }
  });
  run_loop(io);
  return ok ? 0 : 1;
}
