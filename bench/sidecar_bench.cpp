// Benchmark of the sidecar's JSON-RPC server against a minimal Node.js server built on the `ws`
// package (bench/sidecar/server.js), driven by the same C++ load generator and printed as a table.
//
//   sidecar_bench [--seconds S] [--ws-sidecar PATH] [--node PATH] [--node-server PATH]
//   sidecar_bench --serve     (internal: the sidecar under load, see below)
//   sidecar_bench --serve-floor (internal: the cheapest possible ping server, see below)
//   sidecar_bench --stalled [--ws-sidecar PATH]   (only the memory with a stalled front end)
//
// Throughput figures (ping round trips, broadcast) run against `sidecar_bench --serve`: a process
// that runs the product's WebSocketSidecar with the product's methods on its main thread, as
// ws_sidecar does, plus one bench-only method `bench_broadcast` {"count": n} that queues n events
// through post_event, the path every edge event takes. The Node server offers the same method.
// Start-up time, idle memory and the memory with a stalled front end (below) are measured on the
// real ws_sidecar program, the first two also on `node server.js`;
// start-up runs from the spawn until a plain TCP connect to the port succeeds (probed every
// 0.2 ms).
//
// The ping rows also run against a floor: one thread on epoll that answers every frame with a
// prepared reply frame, parsing and encoding nothing. No JSON-RPC server can beat it on this
// machine, so its ratio to node is the most any server could show here.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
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
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "core/loop.hpp"
#include "sidecar/methods.hpp"
#include "sidecar/server.hpp"
#include "support/service_stand_in.hpp"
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

// --serve-floor: WebSocket handshakes by Beast, then per readable socket one recv and one send
// of as many prepared replies as whole frames arrived.
int serve_floor() {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::printf("PORT %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  const std::string body = R"({"jsonrpc":"2.0","result":"pong: bench","id":0})";
  std::string reply;
  reply.push_back(static_cast<char>(0x81));
  reply.push_back(static_cast<char>(body.size()));
  reply += body;

  int ep = epoll_create1(0);
  struct Conn {
    std::unique_ptr<websocket::stream<tcp::socket>> ws;
    std::vector<char> in;
  };
  std::vector<Conn> conns;
  acceptor.non_blocking(true);
  const int listen_fd = acceptor.native_handle();
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.u64 = ~0ull;
  epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &lev);
  std::string out;
  char buf[16384];
  for (;;) {
    epoll_event events[64];
    int n = epoll_wait(ep, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == ~0ull) {
        boost::system::error_code ec;
        tcp::socket sock = acceptor.accept(ec);
        if (ec) continue;
        sock.set_option(tcp::no_delay(true));
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
        ws->accept(ec);
        if (ec) continue;
        const int fd = ws->next_layer().native_handle();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const std::size_t index = conns.size();
        conns.push_back(Conn{std::move(ws), {}});
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = index;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        continue;
      }
      Conn& c = conns[events[i].data.u64];
      const int fd = c.ws->next_layer().native_handle();
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        continue;
      }
      c.in.insert(c.in.end(), buf, buf + r);
      std::size_t pos = 0;
      out.clear();
      while (c.in.size() - pos >= 6) {  // requests are small masked frames
        auto* h = reinterpret_cast<const unsigned char*>(c.in.data() + pos);
        const std::size_t len = h[1] & 0x7f;
        if (c.in.size() - pos < 6 + len) break;
        if ((h[0] & 0x0f) == 0x1) out += reply;
        pos += 6 + len;
      }
      c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(pos));
      if (!out.empty()) [[maybe_unused]]
        auto w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  }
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
        if (line.rfind("PORT ", 0) == 0)
          return static_cast<std::uint16_t>(std::stoi(line.substr(5)));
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

// One plain connect attempt: the probe costs the machine two system calls, not a whole loop.
bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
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

// A ping client reduced to what a round trip needs, so that the figure shows the server rather
// than the load generator: the WebSocket handshake is Beast's, after which requests are framed
// and replies parsed by hand on the raw socket (one send and, mostly, one receive per trip).
struct PingClient {
  asio::io_context io{1};
  websocket::stream<tcp::socket> ws{io};
  int fd = -1;
  std::array<unsigned char, 4> mask{};
  std::string out;       // the request being framed
  std::vector<char> in;  // bytes received and not yet parsed
  long next_id = 0;
  bool checked = false;
  bool bad_reply = false;

  explicit PingClient(std::uint16_t port) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    fd = ws.next_layer().native_handle();
    std::random_device random;
    for (auto& b : mask) b = static_cast<unsigned char>(random());
    in.reserve(4096);
  }

  // Sends the next request as one masked text frame.
  void send_request() {
    char payload[96];
    int n =
        std::snprintf(payload, sizeof payload,
                      R"({"jsonrpc":"2.0","method":"ping","params":"bench","id":%ld})", next_id++);
    out.clear();
    out.push_back(static_cast<char>(0x81));
    out.push_back(static_cast<char>(0x80 | n));  // masked; requests stay under 126 bytes
    out.append(reinterpret_cast<const char*>(mask.data()), 4);
    for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ mask[i & 3]));
    const char* p = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t w = ::send(fd, p, left, MSG_NOSIGNAL);
      if (w < 0 && errno == EAGAIN) {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      if (w <= 0) throw std::runtime_error("send failed");
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }

  // Ends the connection with a normal close frame (its answer is not awaited).
  void close() {
    const unsigned char code[2] = {0x03, 0xe8};  // 1000
    unsigned char frame[8] = {0x88,
                              0x82,
                              mask[0],
                              mask[1],
                              mask[2],
                              mask[3],
                              static_cast<unsigned char>(code[0] ^ mask[0]),
                              static_cast<unsigned char>(code[1] ^ mask[1])};
    [[maybe_unused]] auto w = ::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    boost::system::error_code ignored;
    ws.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
  }

  // Reads what the socket has (waiting when `block`), then counts the whole replies received.
  int receive(bool block) {
    char buf[16384];
    ssize_t r = ::recv(fd, buf, sizeof buf, block ? 0 : MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (r <= 0) throw std::runtime_error("connection lost");
    in.insert(in.end(), buf, buf + r);
    int replies = 0;
    std::size_t pos = 0;
    for (;;) {
      if (in.size() - pos < 2) break;
      auto* h = reinterpret_cast<const unsigned char*>(in.data() + pos);
      std::size_t len = h[1] & 0x7f, header = 2;
      if (len == 126) {
        if (in.size() - pos < 4) break;
        len = (std::size_t{h[2]} << 8) | h[3];
        header = 4;
      } else if (len == 127) {
        if (in.size() - pos < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
        header = 10;
      }
      if (in.size() - pos < header + len) break;
      if (!checked) {
        std::string_view reply(in.data() + pos + header, len);
        bad_reply = reply.find("pong: bench") == std::string_view::npos;
        checked = true;
      }
      pos += header + len;
      ++replies;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
    return replies;
  }
};

// Drives `clients` until `end`, each with one request in flight, and counts the replies that
// arrive after `start`. One connection sleeps in recv; several wait in epoll for whichever
// answers, so the driver never busy-waits.
long drive_pings(std::vector<PingClient*> clients, Clock::time_point start, Clock::time_point end) {
  long count = 0;
  if (clients.size() == 1) {
    auto& client = *clients.front();
    for (;;) {
      auto now = Clock::now();
      if (now >= end) break;
      client.send_request();
      int got = 0;
      while (got == 0) got = client.receive(true);
      if (now >= start) ++count;
    }
    return count;
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i]->fd, &ev);
    clients[i]->send_request();
  }
  std::vector<epoll_event> ready(clients.size());
  bool running = true;
  while (running) {
    int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), 1000);
    auto now = Clock::now();
    if (now >= end) running = false;
    for (int i = 0; i < n; ++i) {
      auto& client = *clients[ready[static_cast<std::size_t>(i)].data.u64];
      int got = client.receive(false);
      if (got == 0) continue;
      if (now >= start) count += got;
      if (running) client.send_request();
    }
  }
  ::close(ep);
  return count;
}

// Round trips per second of `ping`, each connection with one request in flight. Connections are
// split over at most PING_THREADS driver threads: on loopback a sender also pays for the
// receiving side of TCP, so a single driver thread would cap the rate at its own speed.
constexpr int PING_THREADS = 4;

double ping_rate(std::uint16_t port, int connections, double seconds,
                 int max_threads = PING_THREADS) {
  std::vector<std::unique_ptr<PingClient>> clients;
  for (int c = 0; c < connections; ++c) clients.push_back(std::make_unique<PingClient>(port));
  const auto warmup = std::chrono::milliseconds(300);
  const auto start = Clock::now() + warmup;
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const int groups = std::max(1, std::min(connections, max_threads));
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int g = 0; g < groups; ++g) {
    std::vector<PingClient*> mine;
    for (int c = g; c < connections; c += groups) mine.push_back(clients[c].get());
    threads.emplace_back([&total, &failed, mine, start, end] {
      try {
        total += drive_pings(mine, start, end);
      } catch (const std::exception&) {
        failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& client : clients) {
    if (client->bad_reply) failed = true;
    client->close();
  }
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
            std::string request =
                R"({"jsonrpc":"2.0","method":"bench_broadcast","params":{"count":)" +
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

// Median time from spawn to a listening port, and the resident memory once idle. The port is
// probed with a plain TCP connect every 0.2 ms from the moment of the spawn.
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

// ---------------------------------------------------------------------------------------------
// Memory with a stalled front end: the real ws_sidecar, logged in to the service stand-in, which
// sends 20 messages of 5 MB (100 MB); the edge mirrors each to the front ends as "ws_message".
// One front end reads every event; the other completed its upgrade and then reads nothing (its
// receive buffer made small). The figure is the sidecar's peak resident memory (VmHWM).

struct StalledFigures {
  long peak_kib = 0;
  int sent = 0;
  int received = 0;
  double seconds = 0;
  int stalled_close_code = 0;  // 0: no close frame
};

long status_kib(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

StalledFigures stalled_broadcast(const std::string& ws_sidecar) {
  constexpr int kMessages = 20;
  constexpr std::size_t kBytes = 5'000'000;  // under the edge's 5 MiB limit with the envelope
  using corvane::testing::ServiceStandIn;
  ServiceStandIn service(ServiceStandIn::Options{.keep_messages = false});
  service.on_rest("GET", "/noauth/v1/users/apikeys/validate", {200, R"({"valid":true})"});

  const auto port = free_port();
  auto sidecar = Child::spawn({ws_sidecar, "--port", std::to_string(port)}, false);
  const auto up_by = Clock::now() + std::chrono::seconds(10);
  while (!accepts_connections(port)) {
    if (Clock::now() > up_by) throw std::runtime_error("ws_sidecar did not start listening");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  const std::string host = "127.0.0.1:" + std::to_string(port);

  asio::io_context io;
  websocket::stream<tcp::socket> stalled(io);
  stalled.next_layer().open(tcp::v4());
  stalled.next_layer().set_option(asio::socket_base::receive_buffer_size(4096));
  stalled.next_layer().connect(endpoint);
  stalled.handshake(host, "/");

  websocket::stream<tcp::socket> reader(io);
  reader.next_layer().connect(endpoint);
  reader.handshake(host, "/");
  const std::string login =
      Json{{"jsonrpc", "2.0"},
           {"method", "login"},
           {"id", 1},
           {"params", {{"apiKey", "bench-key-0123456789"}, {"apiUrl", service.http_url()}}}}
          .dump();
  reader.write(asio::buffer(login));

  StalledFigures f;
  std::atomic<int> received{0};
  std::thread reading([&] {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (received < kMessages) {
      reader.read(buffer, ec);
      if (ec) return;
      std::string_view frame(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (frame.find("\"bench:blob\"") != std::string_view::npos) ++received;
      buffer.consume(buffer.size());
    }
  });

  if (!service.wait_for_connection(1, std::chrono::seconds(30))) {
    reader.next_layer().close();
    reading.join();
    throw std::runtime_error("the edge did not connect to the stand-in");
  }
  const std::string data(kBytes, 'x');
  const auto begun = Clock::now();
  for (int seq = 0; seq < kMessages; ++seq) {
    service.send_text(R"({"type":"bench:blob","payload":{"seq":)" + std::to_string(seq) +
                      R"(,"data":")" + data + R"("}})");
    ++f.sent;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (received < kMessages && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  f.received = received;
  f.peak_kib = status_kib(sidecar.pid, "VmHWM:");
  boost::system::error_code ignored;
  reader.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  reading.join();

  // The stalled front end, reading again, finds what had left and then the close frame; a
  // server that never closed it is cut off after a while.
  std::atomic<bool> drained{false};
  std::thread draining([&] {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      stalled.read(buffer, ec);
      if (ec) break;
      buffer.consume(buffer.size());
    }
    if (ec == websocket::error::closed) f.stalled_close_code = stalled.reason().code;
    drained = true;
  });
  const auto drain_by = Clock::now() + std::chrono::seconds(15);
  while (!drained && Clock::now() < drain_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stalled.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  draining.join();
  return f;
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
  m.cpu_us_per =
      m.cpu_us_per == 0 ? cpu * 1e6 / operations : std::min(m.cpu_us_per, cpu * 1e6 / operations);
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
  measure(f.broadcast, server.pid,
          [&] { return std::pair(broadcast_rate(port, 4, events), static_cast<double>(events)); });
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
  std::cout
      << "sidecar benchmark: " << o.seconds
      << " s per ping figure, 20000 events per broadcast, best of 3 alternating runs;\n"
         "one lean C++ load generator for both servers (hand-framed pings, <= 4 driver threads)\n"
      << std::flush;

  auto ours = Child::spawn({self_path(), "--serve"}, true);
  auto ours_port = ours.read_port();
  auto node = Child::spawn({o.node, o.node_server}, true);
  auto node_port = node.read_port();

  auto floor = Child::spawn({self_path(), "--serve-floor"}, true);
  auto floor_port = floor.read_port();

  Figures a, b;
  Measured floor1, floor16;
  for (int round = 0; round < 3; ++round) {
    run_throughput(a, ours, ours_port, o.seconds);
    run_throughput(b, node, node_port, o.seconds);
    measure(floor1, floor.pid, [&] {
      double rate = ping_rate(floor_port, 1, o.seconds);
      return std::pair(rate, rate * (o.seconds + 0.3));
    });
    measure(floor16, floor.pid, [&] {
      double rate = ping_rate(floor_port, 16, o.seconds);
      return std::pair(rate, rate * (o.seconds + 0.3));
    });
  }
  ours.stop();
  node.stop();
  floor.stop();

  auto a_start = measure_startup([&](std::uint16_t port) {
    return std::vector<std::string>{o.ws_sidecar, "--port", std::to_string(port)};
  });
  auto b_start = measure_startup([&](std::uint16_t port) {
    return std::vector<std::string>{o.node, o.node_server, std::to_string(port)};
  });
  double baseline = spawn_baseline_ms();
  auto stalled = stalled_broadcast(o.ws_sidecar);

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
  line("  floor (zero-work server), 1 connection", num(floor1.rate, 0), num(b.ping1.rate, 0),
       times(floor1.rate, b.ping1.rate), "most any server shows here");
  line("  floor (zero-work server), 16 connections", num(floor16.rate, 0), num(b.ping16.rate, 0),
       times(floor16.rate, b.ping16.rate), "");
  line("  floor's server CPU us per round trip, 1 / 16", num(floor1.cpu_us_per, 1),
       num(floor16.cpu_us_per, 1), "", "");
  rate_rows("events/s broadcast to 4 front ends", a.broadcast, b.broadcast, "event");
  line("idle resident memory, MiB", num(a_start.rss_kib / 1024.0, 1),
       num(b_start.rss_kib / 1024.0, 1), times(b_start.rss_kib, a_start.rss_kib), "<= 8 MiB");
  line("start to listening, ms (median of 7)", num(a_start.ms, 1), num(b_start.ms, 1),
       times(b_start.ms, a_start.ms), "<= 50 ms");
  line("  (starting and reaping `true`, ms)", num(baseline, 1), "", "", "");
  line("peak resident memory, 100 MB of events with", num(stalled.peak_kib / 1024.0, 1), "", "",
       "< 64 MiB");
  line("  one front end stalled and one reading, MiB", "", "", "", "");
  line("  events the reading front end got",
       fmt::format("{} of {}", stalled.received, stalled.sent), "", "", "every one");
  line("  seconds for the 100 MB", num(stalled.seconds, 2), "", "", "");
  line("  close code the stalled front end got", std::to_string(stalled.stalled_close_code), "", "",
       "1008");
  std::cout << "ratios are ws_sidecar's advantage: rate / node's rate, node's cost / our cost\n";
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) > 0)
    std::cout << fmt::format("load average at the end: {:.1f}\n", load[0]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--serve") return serve();
  if (!args.empty() && args[0] == "--serve-floor") return serve_floor();
  // --load PORT CONNECTIONS SECONDS [THREADS]: only the ping workload against a running server
  // (profiling).
  if ((args.size() == 4 || args.size() == 5) && args[0] == "--load") {
    int threads = args.size() == 5 ? std::stoi(args[4]) : PING_THREADS;
    std::cout << ping_rate(static_cast<std::uint16_t>(std::stoi(args[1])), std::stoi(args[2]),
                           std::stod(args[3]), threads)
              << " round trips/s\n";
    return 0;
  }
  Options o;
  if (!args.empty() && args[0] == "--stalled") {
    // Only the memory figure with a stalled front end (a quicker run while working on it).
    if (args.size() == 3 && args[1] == "--ws-sidecar") o.ws_sidecar = args[2];
    auto f = stalled_broadcast(o.ws_sidecar);
    std::cout << fmt::format(
        "peak resident memory {:.1f} MiB; {} of {} events read in {:.2f} s; "
        "stalled front end closed with {}\n",
        f.peak_kib / 1024.0, f.received, f.sent, f.seconds, f.stalled_close_code);
    return 0;
  }
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds")
      o.seconds = std::stod(args[i + 1]);
    else if (args[i] == "--ws-sidecar")
      o.ws_sidecar = args[i + 1];
    else if (args[i] == "--node")
      o.node = args[i + 1];
    else if (args[i] == "--node-server")
      o.node_server = args[i + 1];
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
