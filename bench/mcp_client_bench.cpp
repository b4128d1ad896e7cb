// MCP client figures against a real server (the reference "everything" server's echo tool):
// warm tool-call latency (median and 99th percentile over 1,000 sequential calls) and cold start
// (spawn, initialize, list tools; median of 10); over Streamable HTTP, the same warm call and
// the start of a session (connect, handshake, list tools). bench/mcp/run.sh prints these
// beside the official TypeScript SDK client doing the same.
//
// Usage: mcp_client_bench [path of server-everything's dist/index.js]
//        mcp_client_bench --http <address of server-everything's /mcp>

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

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

Json remote_config_for(const std::string& url) {
  return {{"mcpServers", {{"everything", {{"url", url}}}}}};
}

Task<> settle(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Sequential echo calls on a warm client: microseconds each.
Task<std::vector<double>> warm_calls(mcp::McpClient& client) {
  co_await client.list_tools();
  // String literals in braced JSON inside a coroutine trip GCC 12; build the arguments first.
  Json warm_up = Json::object();
  warm_up["message"] = "warm-up";
  Json hello = Json::object();
  hello["message"] = "hello";
  for (int i = 0; i < 50; ++i) co_await client.call_tool("echo", warm_up);
  std::vector<double> warm;
  warm.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    auto start = Clock::now();
    Json r = co_await client.call_tool("echo", hello);
    warm.push_back(ms_since(start) * 1000.0);
    if (r["content"][0]["text"] != "Echo: hello") throw std::runtime_error("unexpected echo");
  }
  co_return warm;
}

// Ten clients, one after the other, each until its tools are listed: milliseconds each.
Task<std::vector<double>> cold_starts(const Json& config, const mcp::ClientOptions& options,
                                      std::chrono::milliseconds pause) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<double> cold;
  for (int i = 0; i < 10; ++i) {
    auto start = Clock::now();
    auto client = std::make_shared<mcp::McpClient>(ex, config, mcp::McpHandlers{}, options);
    auto tools = co_await client->list_tools();
    cold.push_back(ms_since(start));
    if (tools.empty()) throw std::runtime_error("no tools listed");
    client.reset();
    co_await settle(pause);
  }
  co_return cold;
}

Task<> run(std::string entry, bool& ok) {
  auto ex = co_await asio::this_coro::executor;
  mcp::ClientOptions options;
  // The SDK's client sends SIGTERM as soon as it closes; ours first closes the server's input
  // and waits this long. Kept short so that neither client's previous server is still running,
  // and taking CPU, while the next cold start is measured.
  options.shutdown_grace = std::chrono::milliseconds(50);

  // A first contact probes the server's protocol era ("server/discover", then "initialize" for
  // a legacy server); the edge's collector remembers the era across reloads, so later starts
  // open with "initialize" at once. Both are measured.
  auto cold = co_await cold_starts(config_for(entry), options, std::chrono::milliseconds(600));
  options.eras = std::make_shared<mcp::EraMemory>();
  auto known = co_await cold_starts(config_for(entry), options, std::chrono::milliseconds(600));
  auto client =
      std::make_shared<mcp::McpClient>(ex, config_for(entry), mcp::McpHandlers{}, options);
  auto warm = co_await warm_calls(*client);
  client.reset();
  co_await settle(std::chrono::milliseconds(600));

  fmt::print("corvane   warm call: median {:8.1f} us   p99 {:8.1f} us   (1,000 calls)\n",
             percentile(warm, 0.5), percentile(warm, 0.99));
  fmt::print("corvane   cold start: median {:7.1f} ms   (spawn, initialize, list tools; 10 runs)\n",
             percentile(cold, 0.5));
  fmt::print("corvane   cold start, era known: median {:7.1f} ms   (the same, no probe)\n",
             percentile(known, 0.5));
  ok = true;
}

// The floor no client goes below: one kept-alive connection that only writes each request
// and reads its whole answer, parsing nothing but the session id. Microseconds per call.
Task<std::vector<double>> bare_http_calls(std::string url) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::runtime_error("bad address");
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(
      std::string(parsed->host_address()), std::string(parsed->port()), asio::use_awaitable);
  beast::tcp_stream stream(ex);
  co_await stream.async_connect(endpoints, asio::use_awaitable);
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  beast::flat_buffer buffer;
  std::string session;
  auto exchange = [&](std::string body) -> Task<> {
    http::request<http::string_body> req{http::verb::post, std::string(parsed->encoded_target()),
                                         11};
    req.set(http::field::host, std::string(parsed->encoded_host_and_port()));
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    if (!session.empty()) {
      req.set("Mcp-Session-Id", session);
      req.set("MCP-Protocol-Version", "2025-11-25");
    }
    req.body() = std::move(body);
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::use_awaitable);
    http::response<http::string_body> res;
    co_await http::async_read(stream, buffer, res, asio::use_awaitable);
    if (session.empty()) session = std::string(res["Mcp-Session-Id"]);
  };
  co_await exchange(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"floor","version":"1"}}})");
  co_await exchange(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  std::vector<double> calls;
  for (int i = 1; i <= 1050; ++i) {
    auto start = Clock::now();
    co_await exchange(fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"message":"hello"}}}}}})",
        i));
    if (i > 50) calls.push_back(ms_since(start) * 1000.0);
  }
  co_return calls;
}

Task<> run_http(std::string url, bool& ok) {
  auto ex = co_await asio::this_coro::executor;
  mcp::ClientOptions options;
  auto client =
      std::make_shared<mcp::McpClient>(ex, remote_config_for(url), mcp::McpHandlers{}, options);
  auto warm = co_await warm_calls(*client);
  client.reset();
  auto sessions =
      co_await cold_starts(remote_config_for(url), options, std::chrono::milliseconds(50));
  co_await settle(std::chrono::milliseconds(200));
  auto floor = co_await bare_http_calls(url);

  fmt::print("corvane   HTTP warm call: median {:8.1f} us   p99 {:8.1f} us   (1,000 calls)\n",
             percentile(warm, 0.5), percentile(warm, 0.99));
  fmt::print(
      "corvane   HTTP session start: median {:6.1f} ms   (connect, handshake, list tools; 10 "
      "runs)\n",
      percentile(sessions, 0.5));
  fmt::print(
      "floor     HTTP warm call: median {:8.1f} us   p99 {:8.1f} us   (a bare kept-alive "
      "exchange)\n",
      percentile(floor, 0.5), percentile(floor, 0.99));
  ok = true;
}

}  // namespace

int main(int argc, char** argv) {
  bool http = argc > 2 && std::string(argv[1]) == "--http";
  std::string entry = http       ? argv[2]
                      : argc > 1 ? argv[1]
                                 : std::string(CORVANE_SOURCE_DIR) +
                                       "/tests/node/node_modules/@modelcontextprotocol/"
                                       "server-everything/dist/index.js";
  log::setup(false);
  asio::io_context io;
  bool ok = false;
  asio::co_spawn(io, http ? run_http(entry, ok) : run(entry, ok), [](std::exception_ptr e) {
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
