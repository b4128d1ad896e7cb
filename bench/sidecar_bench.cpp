// Benchmark of the sidecar's JSON-RPC server against a minimal Node.js server built on the `ws`
// package (bench/sidecar/server.js), driven by the same C++ load generator and printed as a table.
//
//   sidecar_bench [--seconds S] [--ws-sidecar PATH] [--node PATH] [--node-server PATH]
//   sidecar_bench --serve     (internal: the sidecar under load, see below)
//
// Throughput figures (ping round trips, broadcast) run against `sidecar_bench --serve`: a process
// that runs the product's WebSocketSidecar with the product's methods on its main thread, as
// ws_sidecar does, plus one bench-only method `bench_broadcast` {"count": n} that queues n events
// through post_event, the path every edge event takes. The Node server offers the same method.
// Start-up time and idle memory are measured on the real ws_sidecar program and `node server.js`.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "core/logging.hpp"
#include "core/loop.hpp"
#include "sidecar/methods.hpp"
#include "sidecar/server.hpp"
#include "wire/jsonrpc.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using corvane::Json;
using corvane::Task;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------------
// --serve: the sidecar under load.

int serve() {
  corvane::log::setup();
  asio::io_context io(1);
  corvane::WebSocketSidecar sidecar(io.get_executor());
  corvane::register_methods(sidecar);
  sidecar.rpc("bench_broadcast", [&sidecar](Json params) -> Task<Json> {
    const int count = params.at("count").get<int>();
    for (int seq = 0; seq < count; ++seq) {
      sidecar.post_event(corvane::rpc::make_event(
          "bench", Json{{"seq", seq}, {"path", "/home/user/project/src/main.cpp"}}));
    }
    co_return Json{{"queued", count}};
  });
  corvane::ServerOptions options;
  options.on_listening = [](std::uint16_t port) {
    std::printf("PORT %u\n", port);
    std::fflush(stdout);
  };
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { asio::co_spawn(io, sidecar.shutdown(), asio::detached); });
  asio::co_spawn(io, sidecar.start_server("127.0.0.1", 0, options), asio::detached);
  corvane::run_loop(io);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Child processes

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, when captured

  Child() = default;
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), out(std::exchange(o.out, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child() { stop(); }

  static Child spawn(std::vector<std::string> args, bool capture_stdout) {
    Child child;
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture_stdout) {
      if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    }
    if (!capture_stdout) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&child.pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (capture_stdout) {
      close(fds[1]);
      child.out = fds[0];
    }
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return child;
  }

  // The port from its "PORT <n>" line.
  std::uint16_t read_port() const {
    std::string line;
    char c;
    pollfd p{out, POLLIN, 0};
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(out, &c, 1) != 1) break;
      if (c == '\n') {
        if (line.rfind("PORT ", 0) == 0) return static_cast<std::uint16_t>(std::stoi(line.substr(5)));
        line.clear();
      } else {
        line += c;
      }
    }
    throw std::runtime_error("server did not report its port");
  }

  long rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        long kib;
        status >> kib;
        return kib;
      }
      status.ignore(1 << 16, '\n');
    }
    return -1;
  }

  void stop() {
    if (pid <= 0) {
      if (out >= 0) close(out);
      out = -1;
      return;
    }
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out >= 0) close(out);
    out = -1;
  }
};

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// ---------------------------------------------------------------------------------------------
// The load generator: plain Beast clients on a few threads, the same for both servers.

using Socket = websocket::stream<beast::tcp_stream>;

asio::awaitable<void> open(Socket& ws, std::uint16_t port) {
  auto& stream = beast::get_lowest_layer(ws);
  co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
  stream.socket().set_option(tcp::no_delay(true));
  ws.auto_fragment(false);
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/", asio::use_awaitable);
}

struct Threads {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  explicit Threads(int n) {
    for (int i = 0; i < n; ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  }
  void run() {
    std::vector<std::thread> threads;
    for (auto& io : loops) threads.emplace_back([&io] { io->run(); });
    for (auto& t : threads) t.join();
  }
};

// Round trips per second of `ping`, each connection with one request in flight. Each connection
// is a blocking client on a thread of its own: the least work a load generator can add per trip.
double ping_rate(std::uint16_t port, int connections, double seconds) {
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  const auto warmup = std::chrono::milliseconds(300);
  const auto start = Clock::now() + warmup;
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, port] {
      try {
        asio::io_context io(1);
        websocket::stream<tcp::socket> ws(io);
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.auto_fragment(false);
        ws.handshake("127.0.0.1:" + std::to_string(port), "/");
        beast::flat_buffer buffer;
        long count = 0;
        for (long id = 0;; ++id) {
          auto now = Clock::now();
          if (now >= end) break;
          std::string request =
              R"({"jsonrpc":"2.0","method":"ping","params":"bench","id":)" + std::to_string(id) +
              "}";
          ws.write(asio::buffer(request));
          ws.read(buffer);
          if (id == 0) {
            std::string_view reply(static_cast<const char*>(buffer.data().data()), buffer.size());
            if (reply.find("pong: bench") == std::string_view::npos) failed = true;
          }
          buffer.consume(buffer.size());
          if (now >= start) ++count;
        }
        total += count;
        boost::system::error_code ignored;
        ws.close(websocket::close_code::normal, ignored);
      } catch (const std::exception&) {
        failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) throw std::runtime_error("ping workload failed");
  return static_cast<double>(total) / seconds;
}

// Events per second that reach each of `clients` front ends, triggered by `bench_broadcast`.
double broadcast_rate(std::uint16_t port, int clients, int events) {
  Threads threads(clients);
  std::vector<std::unique_ptr<Socket>> sockets;
  for (int c = 0; c < clients; ++c) sockets.push_back(std::make_unique<Socket>(*threads.loops[c]));
  // Connect all first, so every client is there before the first event.
  for (int c = 0; c < clients; ++c) {
    asio::co_spawn(*threads.loops[c], open(*sockets[c], port), asio::detached);
  }
  threads.run();
  for (auto& io : threads.loops) io->restart();

  std::atomic<bool> failed{false};
  std::vector<Clock::time_point> done(clients);
  const auto begun = Clock::now();
  for (int c = 0; c < clients; ++c) {
    asio::co_spawn(
        *threads.loops[c],
        [&, c]() -> asio::awaitable<void> {
          auto& ws = *sockets[c];
          if (c == 0) {
            std::string request = R"({"jsonrpc":"2.0","method":"bench_broadcast","params":{"count":)" +
                                  std::to_string(events) + R"(},"id":1})";
            co_await ws.async_write(asio::buffer(request), asio::use_awaitable);
          }
          beast::flat_buffer buffer;
          int seen = 0;
          while (seen < events) {
            co_await ws.async_read(buffer, asio::use_awaitable);
            std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
            if (frame.find("\"_event\"") != std::string_view::npos) ++seen;
            buffer.consume(buffer.size());
          }
          done[c] = Clock::now();
          if (c == 0) {
            // The reply may follow the events; it is not part of the measurement.
          }
          co_await ws.async_close(websocket::close_code::normal, use_tuple);
        },
        [&](std::exception_ptr ep) {
          if (ep) failed = true;
        });
  }
  threads.run();
  if (failed) throw std::runtime_error("broadcast workload failed");
  auto last = *std::max_element(done.begin(), done.end());
  return events / std::chrono::duration<double>(last - begun).count();
}

struct Startup {
  double ms = 0;
  long rss_kib = 0;
};

// Median time from spawn to a listening port, and the resident memory once idle.
Startup measure_startup(const std::function<std::vector<std::string>(std::uint16_t)>& command) {
  std::vector<double> times;
  long rss = 0;
  for (int run = 0; run < 7; ++run) {
    auto port = free_port();
    auto begun = Clock::now();
    auto child = Child::spawn(command(port), false);
    auto deadline = begun + std::chrono::seconds(10);
    bool up = false;
    while (Clock::now() < deadline) {
      if (accepts_connections(port)) {
        up = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
    if (!up) {
      child.stop();
      throw std::runtime_error("server did not start listening");
    }
    times.push_back(elapsed);
    if (run == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      rss = child.rss_kib();
    }
    child.stop();
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], rss};
}

struct Options {
  double seconds = 2.0;
  std::string ws_sidecar = std::string(CORVANE_BINARY_DIR) + "/src/app/ws_sidecar";
  std::string node = "node";
  std::string node_server = std::string(CORVANE_SOURCE_DIR) + "/bench/sidecar/server.js";
};

// CPU time (user + system) a process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto fields = content.substr(content.rfind(')') + 2);
  std::istringstream in(fields);
  std::string skip;
  for (int i = 0; i < 11; ++i) in >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  in >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Measured {
  double rate = 0;        // best of the runs
  double cpu_us_per = 0;  // server CPU per operation over all runs
};

// Runs `workload` (returning operations per second and the operation count) `runs` times and
// keeps the best rate; the server's CPU time is divided by every operation of every run.
template <typename Workload>
void measure(Measured& m, pid_t server, Workload workload) {
  double cpu_before = cpu_seconds(server);
  auto [rate, operations] = workload();
  double cpu = cpu_seconds(server) - cpu_before;
  m.rate = std::max(m.rate, rate);
  m.cpu_us_per = m.cpu_us_per == 0 ? cpu * 1e6 / operations
                                   : std::min(m.cpu_us_per, cpu * 1e6 / operations);
}

struct Figures {
  Measured ping1, ping16, broadcast;
};

void run_throughput(Figures& f, const Child& server, std::uint16_t port, double seconds) {
  constexpr int events = 20000;
  measure(f.ping1, server.pid, [&] {
    double rate = ping_rate(port, 1, seconds);
    return std::pair(rate, rate * (seconds + 0.3));
  });
  measure(f.ping16, server.pid, [&] {
    double rate = ping_rate(port, 16, seconds);
    return std::pair(rate, rate * (seconds + 0.3));
  });
  measure(f.broadcast, server.pid, [&] {
    return std::pair(broadcast_rate(port, 4, events), static_cast<double>(events));
  });
}

std::string self_path() {
  char buf[4096];
  auto n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot find this program");
  return std::string(buf, static_cast<std::size_t>(n));
}

// Median time to start and reap a process that does nothing: what the machine adds to any
// start-up figure.
double spawn_baseline_ms() {
  std::vector<double> times;
  for (int run = 0; run < 7; ++run) {
    auto begun = Clock::now();
    auto child = Child::spawn({"true"}, false);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

int drive(const Options& o) {
  std::cout << "sidecar benchmark: " << o.seconds
            << " s per ping figure, 20000 events per broadcast, best of 3 alternating runs;\n"
               "one C++ load generator for both servers\n"
            << std::flush;

  auto ours = Child::spawn({self_path(), "--serve"}, true);
  auto ours_port = ours.read_port();
  auto node = Child::spawn({o.node, o.node_server}, true);
  auto node_port = node.read_port();

  Figures a, b;
  for (int round = 0; round < 3; ++round) {
    run_throughput(a, ours, ours_port, o.seconds);
    run_throughput(b, node, node_port, o.seconds);
  }
  ours.stop();
  node.stop();

  auto a_start = measure_startup([&](std::uint16_t port) {
    return std::vector<std::string>{o.ws_sidecar, "--port", std::to_string(port)};
  });
  auto b_start = measure_startup([&](std::uint16_t port) {
    return std::vector<std::string>{o.node, o.node_server, std::to_string(port)};
  });
  double baseline = spawn_baseline_ms();

  auto line = [](const std::string& name, const std::string& x, const std::string& y,
                 const std::string& ratio, const std::string& target) {
    std::cout << fmt::format("{:<44}{:>12}{:>12}{:>9}   {}\n", name, x, y, ratio, target);
  };
  auto num = [](double v, int decimals) { return fmt::format("{:.{}f}", v, decimals); };
  auto times = [](double x, double y) { return fmt::format("{:.2f}x", x / y); };
  line("", "ws_sidecar", "node ws", "ratio", "target");
  auto rate_rows = [&](const std::string& name, const Measured& x, const Measured& y,
                       const std::string& unit) {
    line(name, num(x.rate, 0), num(y.rate, 0), times(x.rate, y.rate), ">= 2x node");
    line("  server CPU us per " + unit, num(x.cpu_us_per, 1), num(y.cpu_us_per, 1),
         times(y.cpu_us_per, x.cpu_us_per), "");
  };
  rate_rows("ping round trips/s, 1 connection", a.ping1, b.ping1, "round trip");
  rate_rows("ping round trips/s, 16 connections", a.ping16, b.ping16, "round trip");
  rate_rows("events/s broadcast to 4 front ends", a.broadcast, b.broadcast, "event");
  line("idle resident memory, MiB", num(a_start.rss_kib / 1024.0, 1),
       num(b_start.rss_kib / 1024.0, 1), times(b_start.rss_kib, a_start.rss_kib), "<= 8 MiB");
  line("start to listening, ms (median of 7)", num(a_start.ms, 1), num(b_start.ms, 1),
       times(b_start.ms, a_start.ms), "<= 50 ms");
  line("  (starting and reaping `true`, ms)", num(baseline, 1), "", "", "");
  std::cout << "ratios are ws_sidecar's advantage: rate / node's rate, node's cost / our cost\n";
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0) std::cout << fmt::format("load average at the end: {:.1f}\n", load[0]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--serve") return serve();
  // --load PORT CONNECTIONS SECONDS: only the ping workload against a running server (profiling).
  if (args.size() == 4 && args[0] == "--load") {
    std::cout << ping_rate(static_cast<std::uint16_t>(std::stoi(args[1])), std::stoi(args[2]),
                           std::stod(args[3]))
              << " round trips/s\n";
    return 0;
  }
  Options o;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds") o.seconds = std::stod(args[i + 1]);
    else if (args[i] == "--ws-sidecar") o.ws_sidecar = args[i + 1];
    else if (args[i] == "--node") o.node = args[i + 1];
    else if (args[i] == "--node-server") o.node_server = args[i + 1];
    else {
      std::cerr << "unknown option " << args[i] << "\n";
      return 2;
    }
  }
  try {
    return drive(o);
  } catch (const std::exception& e) {
    std::cerr << "sidecar_bench: " << e.what() << "\n";
    return 1;
  }
}
