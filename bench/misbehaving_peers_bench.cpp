// What misbehaving peers cost the edge, measured with the real pieces:
//  burst  - 2,000 "block:execute" requests at once through a real edge and the service stand-in:
//           how long a cheap request sent right behind them waits, how many blocks ran at once,
//           the pseudo-terminals and descriptors in use at the peak, and the time until all are
//           done.
//  flood  - an MCP server sending log messages as fast as it can for 5 s: messages sent, handed
//           on and counted in summaries, and the latency of tool calls on it meanwhile.
//  scan   - the cost of one look at a process tree (reading the process table).
//
// Usage: misbehaving_peers_bench [burst|flood|scan]   (no argument: all three)

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/loop.hpp"
#include "edge/edge.hpp"
#include "handlers/shell_process.hpp"
#include "mcp/client/mcp_client.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "support/scoped_env.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

int ptys_in_use() {
  std::ifstream in("/proc/sys/kernel/pty/nr");
  int n = 0;
  in >> n;
  return n;
}

void burst() {
  constexpr int kBlocks = 2000;
  testing::ServiceStandIn service;
  Config config;
  config.api_url = service.http_url();
  config.api_key = "bench-key";
  EdgeOptions options;
  options.sleep = [](std::chrono::milliseconds) -> Task<> { co_return; };
  LoopThread loop("edge");
  auto edge = std::make_unique<CorvaneEdge>(config, std::move(options));
  asio::cancellation_signal stop;
  std::promise<void> done;
  asio::post(loop.executor(), [&] {
    asio::co_spawn(
        loop.executor(), edge->start(),
        asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { done.set_value(); }));
  });
  if (!service.wait_for_connection(1, 30s)) {
    std::printf("burst: the edge did not connect\n");
    return;
  }
  const std::string marks = std::filesystem::temp_directory_path() / "corvane-burst-marks";
  std::filesystem::remove(marks);
  const int ptys_before = ptys_in_use();
  const int fds_before = open_descriptors();
  const auto start = Clock::now();
  for (int i = 0; i < kBlocks; ++i)
    service.send(
        {{"type", "block:execute"},
         {"payload",
          {{"blockId", "b" + std::to_string(i)},
           {"messageId", "m"},
           {"todoId", "t"},
           {"content", "echo + >> '" + marks + "'; sleep 0.05; echo - >> '" + marks + "'"}}}});
  const auto asked = Clock::now();
  service.send({{"type", "block:refresh"}, {"payload", {{"blockId", "cheap"}, {"todoId", "t"}}}});
  auto refreshed = service.wait_for_message(
      [](const Json& m) {
        return m["type"] == "block:sh_msg_result" && m["payload"]["blockId"] == "cheap";
      },
      120s);
  const auto answered = Clock::now();
  int peak_ptys = 0, peak_fds = 0;
  std::size_t finished = 0;
  while (finished < kBlocks && Clock::now() - start < 600s) {
    peak_ptys = std::max(peak_ptys, ptys_in_use() - ptys_before);
    peak_fds = std::max(peak_fds, open_descriptors() - fds_before);
    finished = 0;
    for (const auto& m : service.received()) finished += m["type"] == "block:sh_done";
    std::this_thread::sleep_for(20ms);
  }
  const auto all_done = Clock::now();
  std::ifstream in(marks);
  std::size_t now = 0, most = 0;
  for (std::string mark; in >> mark;) {
    now = mark == "+" ? now + 1 : now - 1;
    most = std::max(most, now);
  }
  std::filesystem::remove(marks);
  std::printf("burst: %d blocks sent in %.1f ms\n", kBlocks, ms(asked - start));
  std::printf("burst: cheap request behind them answered after %.1f ms%s\n", ms(answered - asked),
              refreshed ? "" : " (never)");
  std::printf("burst: at most %zu blocks ran at once (bound %zu)\n", most, MAX_RUNNING_BLOCKS);
  std::printf("burst: peak extra pseudo-terminals %d, descriptors %d\n", peak_ptys, peak_fds);
  std::printf("burst: %zu of %d done after %.2f s\n", finished, kBlocks,
              std::chrono::duration<double>(all_done - start).count());
  asio::post(loop.executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
  done.get_future().wait_for(60s);
  asio::post(loop.executor(), [&] { edge.reset(); });
  loop.finish(10s);
}

struct FloodRun {
  std::shared_ptr<mcp::McpClient> client;
  std::size_t relayed = 0;
  std::uint64_t summarised = 0;
  std::uint64_t sent = 0;
  bool flooding = false;
  bool finished = false;
  double seconds = 0;
  std::vector<double> latencies;
};

// Arguments built outside the coroutine: GCC 12 mishandles braced lists of string literals in one.
Json one_arg(const std::string& name, Json value) {
  Json args = Json::object();
  args[name] = std::move(value);
  return args;
}

// (A coroutine of its own, not a lambda: GCC 12 mishandles coroutine lambdas with captures.)
Task<> flood_and_call(FloodRun* run) {
  auto ex = co_await asio::this_coro::executor;
  co_await run->client->call_tool("echo", one_arg("text", "warm"));
  const auto start = Clock::now();
  run->flooding = true;
  asio::co_spawn(ex, run->client->call_tool("flood", one_arg("ms", 5000)),
                 [run](std::exception_ptr e, Json r) {
                   if (!e) run->sent = std::stoull(r["content"][0]["text"].get<std::string>());
                   run->flooding = false;
                 });
  while (run->flooding) {
    auto t = Clock::now();
    co_await run->client->call_tool("echo", one_arg("text", "x"));
    run->latencies.push_back(ms(Clock::now() - t));
  }
  run->seconds = std::chrono::duration<double>(Clock::now() - start).count();
  co_await sleep_for(1500ms);  // the last summary
  run->finished = true;
}

void flood() {
  const std::string server = std::string(CORVANE_SOURCE_DIR) + "/tests/node/misbehaving_server.js";
  asio::io_context io;
  LoopScope scope(io.get_executor());
  FloodRun run;
  mcp::McpHandlers handlers;
  handlers.on_log = [&run](const Json& params, const std::string&) {
    if (params.value("logger", "") == "flood") {
      ++run.relayed;
      return;
    }
    std::string data = params.value("data", "");
    std::string digits;
    for (char c : data.substr(0, data.find(' ')))
      if (c != ',') digits += c;
    if (!digits.empty()) run.summarised += std::stoull(digits);
  };
  Json servers = {{"m", {{"command", "node"}, {"args", {server}}}}};
  run.client =
      std::make_shared<mcp::McpClient>(io.get_executor(), Json{{"mcpServers", servers}}, handlers);
  asio::co_spawn(io, flood_and_call(&run), [](std::exception_ptr e) {
    if (e) std::printf("flood: failed\n");
  });
  const auto deadline = Clock::now() + 60s;
  while (!run.finished && Clock::now() < deadline) io.run_one_for(20ms);
  std::printf(
      "flood: %.2f s of flooding: %llu log messages sent, %zu handed on, %llu counted "
      "in summaries\n",
      run.seconds, static_cast<unsigned long long>(run.sent), run.relayed,
      static_cast<unsigned long long>(run.summarised));
  if (!run.latencies.empty())
    std::printf("flood: %zu tool calls meanwhile, latency median %.2f ms, max %.2f ms\n",
                run.latencies.size(), percentile(run.latencies, 0.5),
                percentile(run.latencies, 1.0));
  run.client->close();
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end && !io.stopped()) io.run_one_for(20ms);
}

void scan() {
  platform::SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 30"};
  o.in = o.out = o.err = platform::Stdio::null;
  auto child = platform::spawn(o);
  platform::ProcessTree tree(child.pid);
  int processes = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc"))
    processes += std::isdigit(static_cast<unsigned char>(e.path().filename().string()[0])) != 0;
  std::vector<double> times;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(11ms);  // past the reuse of a recent read: a fresh one each time
    auto t = Clock::now();
    tree.alive();
    times.push_back(ms(Clock::now() - t) * 1000);
  }
  std::printf("scan: one look at a process tree among %d processes: median %.0f us, p99 %.0f us\n",
              processes, percentile(times, 0.5), percentile(times, 0.99));
  tree.begin_stop();
  tree.signal(SIGKILL);
  ::waitpid(child.pid, nullptr, 0);
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  corvane::log::setup();
  for (const char* name : {"corvane-edge", "corvane-mcp", "corvane-edge-sync", "corvane-observable",
                           "mcp-log-handler", "mcp.m.stderr"})
    corvane::log::get(name)->set_level(spdlog::level::warn);
  corvane::platform::become_subreaper();
  // The edges save the MCP configuration they are sent: not over the user's own.
  corvane::testing::TempDir config;
  corvane::testing::ScopedEnv own_config("XDG_CONFIG_HOME", config.path().string());
  std::string what = argc > 1 ? argv[1] : "";
  if (what.empty() || what == "scan") corvane::bench::scan();
  if (what.empty() || what == "flood") corvane::bench::flood();
  if (what.empty() || what == "burst") corvane::bench::burst();
}
