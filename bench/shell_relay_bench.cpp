// Shell block output relay through a real edge: throughput against the raw stream, memory
// against a slow service, and the latency to the first output against the cost of starting a
// shell.
//
// The service stand-in runs in a child process of its own (it keeps every message it gets), so
// the resident memory printed here is the edge's alone. It sends "block:execute" over the edge's
// connection and times what comes back; both processes read the same monotonic clock.
//
// Usage: shell_relay_bench [throughput|memory|latency]   (no argument: all three)

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/loop.hpp"
#include "edge/edge.hpp"
#include "handlers/block_handlers.hpp"
#include "platform/process.hpp"
#include "state/session.hpp"
#include "support/service_stand_in.hpp"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBytes = 50 * 1024 * 1024;
const std::string kPrint =
    "yes 'The quick brown fox jumps over the lazy dog, 0123456789, again and again.' | head -c " +
    std::to_string(kBytes);
// Blocks that mention sudo run wholly in a pseudo-terminal.
const std::string kPrintInTerminal = kPrint + " # sudo";

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

Json execute(const std::string& id, const std::string& content) {
  return {{"type", "block:execute"},
          {"payload",
           {{"blockId", id}, {"messageId", "m"}, {"todoId", "t"}, {"content", content},
            {"timeout", 3600}}}};
}

// ---- the stand-in process: one command per line in, one answer per line out ----
//   connected                        -> "1" once the edge has connected
//   delay <ms>                       -> "ok"; the stand-in reads each message that much later
//   run <id> <fast_after_ms> <cmd>   -> "<bytes> <messages> <done> <sent_ns> <first_ns> <done_ns>"
//   quit

struct Result {
  std::size_t bytes = 0, messages = 0;
  bool done = false;
  long long sent_ns = 0, first_ns = 0, done_ns = 0;
};

[[noreturn]] void stand_in_main(int in_fd, int out_fd) {
  FILE* in = fdopen(in_fd, "r");
  FILE* out = fdopen(out_fd, "w");
  testing::ServiceStandIn service;
  std::fprintf(out, "%u\n", service.port());
  std::fflush(out);
  static char line[4096];
  while (std::fgets(line, sizeof line, in)) {
    std::string cmd(line);
    if (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
    if (cmd == "connected") {
      std::fprintf(out, "%d\n", service.wait_for_connection(1, 30s) ? 1 : 0);
    } else if (cmd.rfind("delay ", 0) == 0) {
      service.set_read_delay(std::chrono::milliseconds(std::atoi(cmd.c_str() + 6)));
      std::fprintf(out, "ok\n");
    } else if (cmd.rfind("run ", 0) == 0) {
      std::size_t a = cmd.find(' ', 4), b = cmd.find(' ', a + 1);
      std::string id = cmd.substr(4, a - 4);
      int fast_after = std::atoi(cmd.c_str() + a + 1);
      std::string content = cmd.substr(b + 1);
      auto of_block = [&](const char* type) {
        return [&, type](const Json& m) {
          return m.value("type", "") == type && m["payload"]["blockId"] == id;
        };
      };
      Result r;
      r.sent_ns = now_ns();
      service.send(execute(id, content));
      // The first output is awaited (woken at once); the rest is polled, since a thread woken
      // by every message would slow the stand-in down.
      if (service.wait_for_message(of_block("block:sh_msg_result"), 600s)) r.first_ns = now_ns();
      auto speed_up_at = fast_after > 0 ? Clock::now() + std::chrono::milliseconds(fast_after)
                                        : Clock::time_point::max();
      for (auto until = Clock::now() + 600s; !r.done && Clock::now() < until;) {
        if (Clock::now() >= speed_up_at) {
          service.set_read_delay(0ms);
          speed_up_at = Clock::time_point::max();
        }
        r.done = service.wait_for_message(of_block("block:sh_done"), 0ms).has_value();
        if (r.done)
          r.done_ns = now_ns();
        else
          std::this_thread::sleep_for(2ms);
      }
      for (const auto& m : service.received())
        if (of_block("block:sh_msg_result")(m)) {
          r.bytes += m["payload"]["content"].get_ref<const std::string&>().size();
          ++r.messages;
        }
      service.clear_received();
      std::fprintf(out, "%zu %zu %d %lld %lld %lld\n", r.bytes, r.messages, r.done ? 1 : 0,
                   r.sent_ns, r.first_ns, r.done_ns);
    } else {
      break;
    }
    std::fflush(out);
  }
  std::_Exit(0);
}

struct StandInProcess {
  int pid = -1;
  FILE* commands = nullptr;
  FILE* answers = nullptr;
  unsigned short port = 0;

  void send(const std::string& line) {
    std::fprintf(commands, "%s\n", line.c_str());
    std::fflush(commands);
  }
  std::string answer() {
    char buf[256];
    if (!std::fgets(buf, sizeof buf, answers)) std::abort();
    return buf;
  }
  std::string ask(const std::string& line) {
    send(line);
    return answer();
  }
  // Runs a block at the stand-in, sampling our resident memory until it reports back.
  Result run(const std::string& id, const std::string& content, long* peak_rss_kb = nullptr,
             int fast_after_ms = 0) {
    send("run " + id + " " + std::to_string(fast_after_ms) + " " + content);
    pollfd p{::fileno(answers), POLLIN, 0};
    while (::poll(&p, 1, 20) == 0)
      if (peak_rss_kb) *peak_rss_kb = std::max(*peak_rss_kb, rss_kb());
    Result r;
    int done = 0;
    std::sscanf(answer().c_str(), "%zu %zu %d %lld %lld %lld", &r.bytes, &r.messages, &done,
                &r.sent_ns, &r.first_ns, &r.done_ns);
    r.done = done != 0;
    if (!r.done) std::fprintf(stderr, "block %s: no done message\n", id.c_str());
    return r;
  }
};

StandInProcess start_stand_in() {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
  int pid = ::fork();
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    stand_in_main(to_child[0], from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  StandInProcess p;
  p.pid = pid;
  p.commands = fdopen(to_child[1], "w");
  p.answers = fdopen(from_child[0], "r");
  p.port = static_cast<unsigned short>(std::atoi(p.answer().c_str()));
  return p;
}

// ---- figures without the edge ----

// Reads a child's output stream to its end, `read_size` bytes at a time, and throws it away.
double floor_mb_per_s(bool pty, std::size_t read_size) {
  platform::SpawnOptions o;
  o.argv = {"/bin/bash", "-c", kPrint};
  o.in = platform::Stdio::pty;
  o.out = pty ? platform::Stdio::pty : platform::Stdio::pipe;
  o.err = platform::Stdio::null;
  auto t0 = Clock::now();
  auto child = platform::spawn(o);
  int fd = pty ? child.pty_master.get() : child.out.get();
  std::vector<char> buf(read_size);
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0)
      total += static_cast<std::size_t>(n);
    else if (!(n < 0 && errno == EINTR))
      break;  // 0 at the end of a pipe, EIO once the terminal's other side has gone
  }
  int status;
  ::waitpid(child.pid, &status, 0);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(total) / (1024.0 * 1024.0) / secs;
}

// A session that takes every message at once: the runner's own cost, without a connection.
class CountingSession : public EdgeSession {
 public:
  Task<> send_response(Json message) override {
    if (message["type"] == "block:sh_msg_result")
      bytes += message["payload"]["content"].get_ref<const std::string&>().size();
    else if (message["type"] == "block:sh_done")
      done.set_value();
    co_return;
  }
  EdgeConfig& edge_config() override { throw std::logic_error("no configuration"); }
  std::string edge_id() const override { return "bench"; }
  std::string user_id() const override { return "bench"; }
  std::string api_url() const override { return ""; }
  std::string api_key() const override { return ""; }
  std::shared_ptr<MCPCollector> mcp_collector() override { return nullptr; }
  void set_mcp_collector(std::shared_ptr<MCPCollector>) override {}

  std::size_t bytes = 0;
  std::promise<void> done;
};

double runner_alone_mb_per_s(LoopThread& loop, const std::string& id, const std::string& content) {
  CountingSession session;
  auto finished = session.done.get_future();
  auto t0 = Clock::now();
  asio::co_spawn(loop.executor(), handle_block_execute(execute(id, content)["payload"], session),
                 asio::use_future)
      .get();
  finished.wait();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(50ms);  // the run's last task ends just after its done message
  return static_cast<double>(session.bytes) / (1024.0 * 1024.0) / secs;
}

double mb_per_s(const Result& r) {
  return static_cast<double>(r.bytes) / (1024.0 * 1024.0) / ((r.done_ns - r.sent_ns) / 1e9);
}

int main_impl(const std::string& only) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  StandInProcess standin = start_stand_in();  // first: no thread of ours may exist at the fork
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  log::setup(false);
  log::get("corvane-edge")->set_level(spdlog::level::warn);

  // The edge, with its message entry wrapped to note when each "block:execute" arrives.
  LoopThread loop("edge");
  Config config;
  config.api_url = "http://127.0.0.1:" + std::to_string(standin.port);
  config.api_key = "bench-key";
  CorvaneEdge edge(config);
  std::atomic<long long> execute_received_ns{0};
  auto entry = edge.message_entry();
  edge.set_message_entry([&, entry](std::string text) -> Task<> {
    if (text.find("\"block:execute\"") != std::string::npos) execute_received_ns = now_ns();
    co_await entry(std::move(text));
  });
  asio::cancellation_signal stop_edge;
  std::promise<void> edge_ended;
  asio::post(loop.executor(), [&] {
    asio::co_spawn(loop.executor(), edge.start(),
                   asio::bind_cancellation_slot(stop_edge.slot(),
                                                [&](std::exception_ptr) { edge_ended.set_value(); }));
  });
  if (std::atoi(standin.ask("connected").c_str()) != 1) {
    std::fprintf(stderr, "the edge did not connect\n");
    return 1;
  }
  const long rss_start = rss_kb();
  std::printf("shell block output relay through the edge, %zu MB printed by the block\n",
              kBytes >> 20);

  if (wanted("throughput")) {
    for (bool pty : {true, false}) {
      std::vector<double> floors, big_floors, alone, relays;
      Result last;
      const std::string& content = pty ? kPrintInTerminal : kPrint;
      for (int i = 0; i < 3; ++i) {
        std::string id = (pty ? "tty" : "pipe") + std::to_string(i);
        floors.push_back(floor_mb_per_s(pty, 1024));
        big_floors.push_back(floor_mb_per_s(pty, 64 * 1024));
        alone.push_back(runner_alone_mb_per_s(loop, "alone-" + id, content));
        last = standin.run(id, content);
        relays.push_back(mb_per_s(last));
      }
      double f = median(floors), r = median(relays);
      std::printf(
          "%-9s relay %6.1f MB/s   floor %6.1f MB/s   relay/floor %5.1f %%\n"
          "          (medians of 3; %zu bytes in %zu messages. The floor reads the same output "
          "1 KiB at a time, as the relay must; 64 KiB at a time: %.1f MB/s. The runner alone, "
          "its messages taken at once: %.1f MB/s)\n",
          pty ? "terminal:" : "pipes:", r, f, 100.0 * r / f, last.bytes, last.messages,
          median(big_floors), median(alone));
    }
  }

  if (wanted("memory")) {
    // Each message read 1 ms late for 10 seconds (about a tenth of the output), then at once.
    standin.ask("delay 1");
    const long before = rss_kb();
    long peak = 0;
    Result slow = standin.run("slow", kPrintInTerminal, &peak, 10'000);
    std::printf(
        "memory:   resident %ld kB at the start, %ld kB before the slow relay, peak %ld kB while "
        "relaying %zu bytes to a slow stand-in (all of it: %s)\n",
        rss_start, before, peak, slow.bytes, slow.bytes >= kBytes ? "yes" : "NO");
  }

  if (wanted("latency")) {
    std::vector<double> latency, start_cost;
    for (int i = 0; i < 30; ++i) {
      platform::SpawnOptions o;
      o.argv = {"/bin/bash", "-c", "true"};
      o.in = platform::Stdio::pty;
      auto t0 = Clock::now();
      auto child = platform::spawn(o);
      int status;
      ::waitpid(child.pid, &status, 0);
      start_cost.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

      Result r = standin.run("lat" + std::to_string(i), "echo x");
      latency.push_back((r.first_ns - execute_received_ns.load()) / 1e6);
    }
    double l = median(latency), s = median(start_cost);
    std::printf(
        "latency:  first output %.2f ms after the edge received the request (until the stand-in "
        "had it); starting `bash -c true` takes %.2f ms; difference %.2f ms (medians of 30)\n",
        l, s, l - s);
  }

  asio::post(loop.executor(), [&] { stop_edge.emit(asio::cancellation_type::terminal); });
  edge_ended.get_future().wait_for(20s);
  standin.send("quit");
  int status;
  ::waitpid(standin.pid, &status, 0);
  loop.stop();
  loop.join();
  return 0;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) { return corvane::bench::main_impl(argc > 1 ? argv[1] : ""); }
