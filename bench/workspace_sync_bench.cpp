// Workspace sync against the service stand-in, through a real edge, on one generated folder:
// - initial sync of 2,000 files of 10 KiB, beside the floor measured in the same run (md5sum
//   reading and hashing the same files, plus the mandated pauses of 0.1 s between batches of 50);
// - latency from a file's write to the service receiving its message, over N changes made at
//   random moments (so they fall anywhere in the half-second batching interval);
// - resident memory of this process (edge and stand-in) at the end.
//
// Usage: workspace_sync_bench [changes]   (default 200)
// With SYNC_BENCH_NO_PAUSE set, the initial sync runs without its pauses, which shows the work
// alone.

#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "state/edge_config.hpp"
#include "support/running_edge.hpp"
#include "support/scoped_env.hpp"
#include "support/service_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "workspace/sync_registry.hpp"

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace corvane;
using namespace corvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kFiles = 2000;
constexpr std::size_t kFileSize = 10 * 1024;

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

std::string file_content(int i, int version) {
  std::string s = "# file " + std::to_string(i) + " version " + std::to_string(version) + "\n";
  std::mt19937 rng(static_cast<unsigned>(i * 7919 + version));
  while (s.size() < kFileSize) s += static_cast<char>('a' + rng() % 26);
  s.resize(kFileSize);
  return s;
}

bool wait_count(const ServiceStandIn& s, std::size_t n, std::chrono::seconds limit) {
  return s.wait_for_messages(n, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
}

}  // namespace

int main(int argc, char** argv) {
  const int changes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  log::setup(false);
  if (std::getenv("SYNC_BENCH_NO_PAUSE"))
    sync_registry().tuning().initial_batch_pause = std::chrono::milliseconds(0);
  spdlog::set_level(spdlog::level::warn);

  TempDir dir;
  // The edge saves the MCP configuration it is sent: not over the user's own.
  ScopedEnv own_config("XDG_CONFIG_HOME", dir.mkdir("config").string());
  const std::string ws = dir.mkdir("ws").string();
  for (int i = 0; i < kFiles; ++i) {
    std::string rel = "ws/pkg" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".py";
    dir.write(rel, file_content(i, 0));
  }

  // The floor: the same files read and hashed by md5sum, one process for all of them.
  const std::string cmd = "find '" + ws + "' -type f -print0 | xargs -0 md5sum > /dev/null";
  system(cmd.c_str());  // warm the page cache like the sync will find it
  auto t_floor = SteadyClock::now();
  if (system(cmd.c_str()) != 0) std::fprintf(stderr, "md5sum failed\n");
  const double floor = seconds_since(t_floor);
  const double pauses = ((kFiles + 49) / 50 - 1) * 0.1;

  ServiceStandIn::Options so;
  so.keep_messages = false;  // 20 MB of file content is not kept in this process
  ServiceStandIn service(so);
  serve_edge_with_workspaces(service, Json::array({ws}));

  RunningEdge edge(service.http_url(), 20s);
  auto record = [] { return observable_registry().get_as<JsonDictionary>("edge_config"); };
  auto until = SteadyClock::now() + 20s;
  while (!(record() && record()->get("workspacepaths") == Json::array({ws})) &&
         SteadyClock::now() < until)
    std::this_thread::sleep_for(2ms);

  // Initial sync: from the request until every file and the completion have arrived.
  const std::size_t before = service.received_count();
  Json request = Json::object();
  request["type"] = "ctx:workspace_request";
  request["payload"] = Json::object();
  request["payload"]["path"] = ws;
  request["payload"]["requestId"] = "R1";
  auto t_sync = SteadyClock::now();
  service.send(request);
  // 2,000 files, "workspace:file_done" and the request's own reply.
  if (!wait_count(service, before + kFiles + 2, 120s)) {
    std::fprintf(stderr, "initial sync did not finish (%zu messages)\n",
                 service.received_count() - before);
    return 1;
  }
  const double initial = seconds_since(t_sync);

  // Change latency: one change at a time, each after a random pause.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pause_ms(0, 499);
  std::vector<double> latencies;
  for (int k = 0; k < changes; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(rng)));
    const int i = k % kFiles;
    std::string rel = "ws/pkg" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".py";
    const std::size_t n = service.received_count();
    auto t = SteadyClock::now();
    dir.write(rel, file_content(i, k + 1));
    if (!wait_count(service, n + 1, 10s)) {
      std::fprintf(stderr, "change %d never arrived\n", k);
      return 1;
    }
    latencies.push_back(seconds_since(t));
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double q) {
    std::size_t idx = static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1) + 0.5);
    return latencies[std::min(idx, latencies.size() - 1)];
  };
  const long rss = rss_kib();

  std::printf("workspace sync: %d files of %zu KiB\n", kFiles, kFileSize / 1024);
  std::printf("  floor: md5sum %.3f s + mandated pauses %.1f s = %.3f s\n", floor, pauses,
              floor + pauses);
  std::printf("  initial sync to the stand-in: %.3f s (target <= %.3f s = pauses + 1.5x md5sum)\n",
              initial, pauses + 1.5 * floor);
  std::printf(
      "  change latency over %d changes: median %.3f s (target <= 0.6), p99 %.3f s "
      "(target <= 1.1), max %.3f s\n",
      changes, pct(0.5), pct(0.99), latencies.back());
  std::printf("  resident memory at the end (edge + stand-in): %.1f MiB (target < 64)\n",
              static_cast<double>(rss) / 1024.0);

  edge.stop();
  return 0;
}
