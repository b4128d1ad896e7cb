// Shell block output relay: throughput against the raw stream, memory against a slow service,
// and the latency to the first output against the cost of starting a shell.
//
// The service stand-in runs in a child process of its own (it keeps every message it gets), so
// the resident memory printed here is the edge's alone. Until the edge object is at hand, the
// session forwards each message over one WebSocket to the stand-in, awaiting each write as the
// edge's connection does.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/json.hpp"
#include "core/logging.hpp"
#include "core/loop.hpp"
#include "handlers/block_handlers.hpp"
#include "platform/process.hpp"
#include "state/session.hpp"
#include "support/service_stand_in.hpp"

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::size_t kBytes = 50 * 1024 * 1024;
const std::string kPrint =
    "yes 'The quick brown fox jumps over the lazy dog, 0123456789, again and again.' | head -c " +
    std::to_string(kBytes);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// ---- the stand-in process: line commands in, line answers out ----

struct StandInProcess {
  int pid = -1;
  FILE* commands = nullptr;
  FILE* answers = nullptr;
  unsigned short port = 0;

  std::string ask(const std::string& line) {
    std::fprintf(commands, "%s\n", line.c_str());
    std::fflush(commands);
    char buf[256];
    if (!std::fgets(buf, sizeof buf, answers)) return {};
    return buf;
  }
};

[[noreturn]] void stand_in_main(int in_fd, int out_fd) {
  FILE* in = fdopen(in_fd, "r");
  FILE* out = fdopen(out_fd, "w");
  testing::ServiceStandIn service;
  std::fprintf(out, "%u\n", service.port());
  std::fflush(out);
  char line[256];
  while (std::fgets(line, sizeof line, in)) {
    std::string cmd(line);
    if (cmd.back() == '\n') cmd.pop_back();
    if (cmd.rfind("delay ", 0) == 0) {
      service.set_read_delay(std::chrono::milliseconds(std::atoi(cmd.c_str() + 6)));
      std::fprintf(out, "ok\n");
    } else if (cmd.rfind("wait ", 0) == 0) {
      // "wait <block> [<ms>]": after <ms> the stand-in stops delaying its reads.
      std::string rest = cmd.substr(5);
      std::string block = rest.substr(0, rest.find(' '));
      auto speed_up_at = Clock::time_point::max();
      if (rest.find(' ') != std::string::npos)
        speed_up_at = Clock::now() + std::chrono::milliseconds(std::atoi(rest.c_str() + block.size() + 1));
      auto is_done = [&](const Json& m) {
        return m.value("type", "") == "block:sh_done" && m["payload"]["blockId"] == block;
      };
      // Polled rather than awaited: a waiting thread would be woken by every message and slow
      // the stand-in down.
      std::optional<Json> done;
      for (auto until = Clock::now() + 600s; !done && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        if (Clock::now() >= speed_up_at) {
          service.set_read_delay(0ms);
          speed_up_at = Clock::time_point::max();
        }
        done = service.wait_for_message(is_done, 0ms);
      }
      std::size_t bytes = 0, messages = 0;
      for (const auto& m : service.received())
        if (m.value("type", "") == "block:sh_msg_result" && m["payload"]["blockId"] == block) {
          bytes += m["payload"]["content"].get_ref<const std::string&>().size();
          ++messages;
        }
      service.clear_received();
      std::fprintf(out, "%zu %zu %d\n", bytes, messages, done ? 1 : 0);
    } else {
      break;
    }
    std::fflush(out);
  }
  std::_Exit(0);
}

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
  char buf[64];
  if (!std::fgets(buf, sizeof buf, p.answers)) std::abort();
  p.port = static_cast<unsigned short>(std::atoi(buf));
  return p;
}

// ---- a session that forwards every message over one WebSocket ----

class ForwardingSession : public EdgeSession {
 public:
  explicit ForwardingSession(Executor ex) : ws_(ex) {}

  Task<> connect(unsigned short port) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    co_await beast::get_lowest_layer(ws_).async_connect(ep, asio::use_awaitable);
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "bench-key");
    }));
    co_await ws_.async_handshake("127.0.0.1", "/ws/v1/edge?fingerprint=bench",
                                 asio::use_awaitable);
  }

  Task<> send_response(Json message) override {
    if (on_send) on_send(message);
    std::string text = dump_ascii(message);
    auto guard = co_await write_lock_.lock();
    co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
  }
  EdgeConfig& edge_config() override { throw std::logic_error("no configuration"); }
  std::string edge_id() const override { return "bench"; }
  std::string user_id() const override { return "bench"; }
  std::string api_url() const override { return ""; }
  std::string api_key() const override { return ""; }
  std::shared_ptr<MCPCollector> mcp_collector() override { return nullptr; }
  void set_mcp_collector(std::shared_ptr<MCPCollector>) override {}

  std::function<void(const Json&)> on_send;

 private:
  websocket::stream<beast::tcp_stream> ws_;
  AsyncMutex write_lock_;
};

Json block(const std::string& id, const std::string& content) {
  return {{"blockId", id}, {"messageId", "m"}, {"todoId", "t"}, {"content", content},
          {"timeout", 3600}};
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

double runner_only_mb_per_s(LoopThread& loop, bool pty, int i) {
  CountingSession session;
  auto finished = session.done.get_future();
  auto t0 = Clock::now();
  asio::co_spawn(loop.executor(),
                 handle_block_execute(block("null" + std::to_string(pty) + std::to_string(i),
                                            pty ? kPrint + " # sudo" : kPrint),
                                      session),
                 asio::use_future)
      .get();
  finished.wait();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // The runner's last task ends just after the done message; let it.
  std::this_thread::sleep_for(50ms);
  return static_cast<double>(session.bytes) / (1024.0 * 1024.0) / secs;
}

// ---- measurements ----

// Reads a child's output stream to its end as fast as it comes, `read_size` bytes at a time, and
// throws it away.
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
    if (n > 0) {
      total += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  int status;
  ::waitpid(child.pid, &status, 0);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(total) / (1024.0 * 1024.0) / secs;
}

struct Relay {
  double seconds = 0;
  std::size_t bytes = 0, messages = 0;
  long peak_rss_kb = 0;
};

// Runs one block through the session and waits for its done message at the stand-in, sampling
// our resident memory meanwhile. A stand-in that delays its reads stops doing so after
// `slow_for`.
Relay relay(LoopThread& loop, ForwardingSession& session, StandInProcess& standin,
            const std::string& id, const std::string& content,
            std::chrono::milliseconds slow_for = 0ms) {
  if (slow_for.count() > 0)
    std::fprintf(standin.commands, "wait %s %ld\n", id.c_str(), static_cast<long>(slow_for.count()));
  else
    std::fprintf(standin.commands, "wait %s\n", id.c_str());
  std::fflush(standin.commands);
  Relay r;
  auto t0 = Clock::now();
  asio::co_spawn(loop.executor(), handle_block_execute(block(id, content), session),
                 asio::use_future)
      .get();
  pollfd p{::fileno(standin.answers), POLLIN, 0};
  while (::poll(&p, 1, 20) == 0) r.peak_rss_kb = std::max(r.peak_rss_kb, status_kb("VmRSS:"));
  char buf[128];
  if (!std::fgets(buf, sizeof buf, standin.answers)) std::abort();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  int done = 0;
  std::sscanf(buf, "%zu %zu %d", &r.bytes, &r.messages, &done);
  if (!done) std::fprintf(stderr, "block %s: no done message\n", id.c_str());
  return r;
}

int main_impl(const std::string& only) {
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  StandInProcess standin = start_stand_in();  // first: no thread of ours may exist at the fork
  log::setup(false);
  log::get("corvane-edge")->set_level(spdlog::level::warn);

  LoopThread loop("edge");
  ForwardingSession session(loop.executor());
  asio::co_spawn(loop.executor(), session.connect(standin.port), asio::use_future).get();

  std::printf("shell block output relay, %zu MB printed by the block\n", kBytes >> 20);

  // Throughput: the relay beside the raw stream read and thrown away.
  const long rss_before = status_kb("VmRSS:");
  for (bool pty : {true, false}) {
    if (!wanted("throughput")) break;
    std::vector<double> floors, big_floors, relays, alone;
    Relay last;
    for (int i = 0; i < 3; ++i) {
      floors.push_back(floor_mb_per_s(pty, 1024));
      big_floors.push_back(floor_mb_per_s(pty, 64 * 1024));
      alone.push_back(runner_only_mb_per_s(loop, pty, i));
      last = relay(loop, session, standin, "tp" + std::to_string(pty) + std::to_string(i),
                   pty ? kPrint + " # sudo" : kPrint);
      relays.push_back(static_cast<double>(last.bytes) / (1024.0 * 1024.0) / last.seconds);
    }
    double f = median(floors), r = median(relays);
    std::printf(
        "%-9s relay %7.1f MB/s   floor %7.1f MB/s   ratio %5.1f %%\n"
        "          (%zu bytes in %zu messages; medians of 3. The floor reads the stream 1 KiB at a "
        "time, as the relay must; in 64 KiB reads: %.1f MB/s. The runner alone, its messages "
        "dropped: %.1f MB/s)\n",
        pty ? "terminal:" : "pipes:", r, f, 100.0 * r / f, last.bytes, last.messages,
        median(big_floors), median(alone));
  }

  // Memory: a slow service (each message read 1 ms late) for 10 seconds, then a fast one.
  if (wanted("memory")) {
  standin.ask("delay 1");
  const long rss_slow_start = status_kb("VmRSS:");
  Relay slow = relay(loop, session, standin, "slow", kPrint + " # sudo", 10s);
  std::printf(
      "memory:   resident %ld kB before the relays, %ld kB before the slow relay, peak %ld kB "
      "while relaying %zu bytes (complete: %s) to a slow stand-in\n",
      rss_before, rss_slow_start, slow.peak_rss_kb, slow.bytes,
      slow.bytes >= kBytes ? "yes" : "NO");
  }

  // Latency: from the request to the first output message, beside starting `bash -c true`.
  std::vector<double> latency, start_cost;
  for (int i = 0; i < 30 && wanted("latency"); ++i) {
    platform::SpawnOptions o;
    o.argv = {"/bin/bash", "-c", "true"};
    o.in = platform::Stdio::pty;
    auto t0 = Clock::now();
    auto child = platform::spawn(o);
    int status;
    ::waitpid(child.pid, &status, 0);
    start_cost.push_back(ms(Clock::now() - t0));

    std::string id = "lat" + std::to_string(i);
    Clock::time_point first{};
    session.on_send = [&](const Json& m) {
      if (first == Clock::time_point{} && m["type"] == "block:sh_msg_result") first = Clock::now();
    };
    std::fprintf(standin.commands, "wait %s\n", id.c_str());
    std::fflush(standin.commands);
    Clock::time_point received{};
    asio::co_spawn(
        loop.executor(),
        [](Clock::time_point* received, std::string id, ForwardingSession* s) -> Task<> {
          *received = Clock::now();
          co_await handle_block_execute(block(id, "echo x"), *s);
        }(&received, id, &session),
        asio::use_future)
        .get();
    char buf[128];
    if (!std::fgets(buf, sizeof buf, standin.answers)) std::abort();
    session.on_send = nullptr;
    latency.push_back(ms(first - received));
  }
  if (wanted("latency")) {
  double l = median(latency), s = median(start_cost);
  std::printf(
      "latency:  first output %.2f ms after the request; starting `bash -c true` takes %.2f ms; "
      "difference %.2f ms (medians of 30)\n",
      l, s, l - s);
  }

  std::fprintf(standin.commands, "quit\n");
  std::fflush(standin.commands);
  int status;
  ::waitpid(standin.pid, &status, 0);
  return 0;
}

}  // namespace
}  // namespace corvane::bench

// Optional argument: one part only ("throughput", "memory" or "latency").
int main(int argc, char** argv) { return corvane::bench::main_impl(argc > 1 ? argv[1] : ""); }
