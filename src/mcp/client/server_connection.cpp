#include "mcp/client/server_connection.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/logger.h>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/client/line_splitter.hpp"
#include "mcp/client/relay_limiter.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"

namespace corvane::mcp {

const std::vector<std::string> supported_protocol_versions = {"2025-11-25", "2025-06-18",
                                                              "2025-03-26", "2024-11-05"};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxLine = 10 * 1024 * 1024;
constexpr std::size_t kMaxStderrLine = 64 * 1024;
constexpr std::size_t kStderrTail = 8 * 1024;
constexpr std::size_t kQuotedLine = 500;
// After a server's output closes: how long its exit status and last error output may take.
constexpr auto kExitSettle = 500ms;

constexpr const char* kInheritedVariables[] = {"HOME", "LOGNAME", "PATH", "SHELL", "TERM", "USER"};
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

std::string seconds_text(std::chrono::milliseconds d) {
  return fmt::format("{:g} s", static_cast<double>(d.count()) / 1000.0);
}

std::string quoted_line(std::string_view line) {
  std::string s = utf8_replace_invalid(line.substr(0, std::min(line.size(), kQuotedLine)));
  if (line.size() > kQuotedLine) s += "...";
  return s;
}

std::string exit_text(int status) {
  if (status < 0) return fmt::format("was ended by signal {}", -status);
  return fmt::format("exited with status {}", status);
}

void log_task_failure(const std::string& server_id, std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted)
      log::get("corvane-mcp")->error("MCP server '{}': {}", server_id, e.what());
  } catch (const std::exception& e) {
    log::get("corvane-mcp")->error("MCP server '{}': {}", server_id, e.what());
  } catch (...) {
  }
}

// A request that got no answer within its time limit.
class RequestTimedOut : public Error {
 public:
  using Error::Error;
};

// Without an "id" a message is neither an answer nor a request: a notification, which is only
// ever handed on. Told without parsing, so that a flood the relay holds back costs little.
bool is_notification_text(std::string_view line) {
  return line.find("\"id\"") == std::string_view::npos &&
         line.find("\"method\"") != std::string_view::npos;
}

struct Pending {
  Pending(const Executor& ex, Clock::time_point deadline, std::string m)
      : timer(ex, deadline), method(std::move(m)) {}
  asio::steady_timer timer;
  std::string method;
  bool done = false;
  Json result;
  std::string error;  // set on failure
};

}  // namespace

std::vector<std::string> server_environment(const ServerLaunch& launch) {
  std::map<std::string, std::string> env;
  for (const char* name : kInheritedVariables)
    if (const char* v = std::getenv(name)) env[name] = v;
  for (const auto& [k, v] : launch.env) env[k] = v;
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::string resolve_command(const std::string& server_id, const std::string& command,
                            const std::string& path_value) {
  if (command.find('/') != std::string::npos) return command;
  const std::string& search = path_value.empty() ? std::string(kDefaultSearchPath) : path_value;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + command;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  throw Error(fmt::format("Cannot start MCP server '{}': command '{}' not found in PATH ({})",
                          server_id, command, search));
}

// One run of a server's process: its pipes, its requests in flight, and the tasks that read
// its output and wait for its exit. Shared by those tasks; lives until the process is reaped.
struct ServerConnection::Link : std::enable_shared_from_this<ServerConnection::Link> {
  Link(Executor executor, std::string id, McpHandlers h, const ClientOptions& options)
      : ex(executor),
        shutdown_grace(options.shutdown_grace),
        server_id(std::move(id)),
        handlers(std::move(h)),
        relay_rate(options.relay_rate),
        relay(options.relay_rate, options.relay_burst),
        in(executor),
        out(executor),
        err(executor),
        logger(log::get("corvane-mcp")),
        stderr_logger(log::get("mcp." + server_id + ".stderr")) {}

  ~Link() {
    // Only when the loop went away before the server and what it started had ended: leave
    // nothing of it running.
    if (tree && !leftovers_stopped) {
      tree->begin_stop();
      tree->signal(SIGKILL);
    }
    if (pid > 0 && !reaped) platform::reap_in_background(pid);
  }

  Executor ex;
  std::chrono::milliseconds shutdown_grace;
  std::string server_id;
  McpHandlers handlers;
  double relay_rate;
  RelayLimiter relay;
  bool summary_pending = false;
  int pid = -1;
  std::unique_ptr<platform::ProcessTree> tree;  // the server and whatever it starts
  bool leftovers_stopped = false;
  asio::posix::stream_descriptor in, out, err;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<spdlog::logger> stderr_logger;

  std::unordered_map<std::int64_t, std::shared_ptr<Pending>> pending;
  std::int64_t next_id = 1;
  std::deque<std::string> outbox;
  bool writing = false;

  bool ready = false;        // past the handshake
  std::shared_ptr<std::atomic<bool>> running_flag;  // the connection's, while this link serves
  bool dead = false;         // takes no more requests
  std::string death;         // why, with the error output's tail
  bool terminating = false;  // escalation started
  bool reaped = false;
  std::optional<int> exit_status;
  bool stdout_closed = false;
  bool stderr_closed = false;
  std::string stderr_tail;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;

  void start(platform::Child child) {
    pid = child.pid;
    tree = std::make_unique<platform::ProcessTree>(pid);
    in.assign(child.in.release());
    out.assign(child.out.release());
    err.assign(child.err.release());
    auto self = shared_from_this();
    auto on_done = [id = server_id](std::exception_ptr ep) { log_task_failure(id, ep); };
    asio::co_spawn(ex, self->read_stdout(), on_done);
    asio::co_spawn(ex, self->read_stderr(), on_done);
    asio::co_spawn(ex, self->wait_exit(), on_done);
  }

  // --- waiting on the link's own events -----------------------------------------------------

  void wake() {
    for (auto& t : waiters) t->cancel();
  }

  template <typename Pred>
  Task<> wait_until(Pred pred, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (!pred()) {
      auto t = std::make_shared<asio::steady_timer>(ex, deadline);
      waiters.push_back(t);
      boost::system::error_code ec;
      co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::erase(waiters, t);
      if (!ec) break;
    }
  }

  // --- writing ------------------------------------------------------------------------------

  void send(const Json& message) {
    if (!in.is_open()) return;
    outbox.push_back(dump_utf8(message) + "\n");
    if (!writing) {
      writing = true;
      auto self = shared_from_this();
      asio::co_spawn(ex, self->write_loop(),
                     [id = server_id](std::exception_ptr ep) { log_task_failure(id, ep); });
    }
  }

  Task<> write_loop() {
    auto self = shared_from_this();
    while (!outbox.empty() && in.is_open()) {
      auto [ec, n] = co_await asio::async_write(in, asio::buffer(outbox.front()),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        outbox.clear();
        if (ec != asio::error::operation_aborted && !dead)
          mark_dead(fmt::format("MCP server '{}' stopped reading its input ({})", server_id,
                                ec.message()));
        break;
      }
      outbox.pop_front();
    }
    outbox.clear();
    writing = false;
  }

  void notify(const std::string& method, Json params) {
    Json message = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    send(message);
  }

  // --- requests -----------------------------------------------------------------------------

  Task<Json> call(std::string method, Json params, std::chrono::milliseconds timeout,
                  bool cancellable) {
    auto self = shared_from_this();
    if (dead) throw Error(death);
    std::int64_t id = next_id++;
    auto p = std::make_shared<Pending>(ex, Clock::now() + timeout, method);
    pending.emplace(id, p);
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    send(message);

    boost::system::error_code ec;
    co_await p->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!p->done) {
      pending.erase(id);
      const char* reason = ec ? "Request cancelled" : "Request timed out";
      if (cancellable && !dead)
        notify("notifications/cancelled", {{"requestId", id}, {"reason", reason}});
      if (ec) throw boost::system::system_error(asio::error::operation_aborted);
      throw RequestTimedOut(fmt::format("MCP server '{}' did not answer '{}' within {}", server_id,
                                        method, seconds_text(timeout)));
    }
    if (!p->error.empty()) throw Error(p->error);
    co_return std::move(p->result);
  }

  void fail_all(const std::string& why) {
    auto in_flight = std::move(pending);
    pending.clear();
    for (auto& [id, p] : in_flight) {
      p->done = true;
      p->error = why;
      p->timer.cancel();
    }
  }

  // --- reading ------------------------------------------------------------------------------

  Task<> read_stdout() {
    auto self = shared_from_this();
    std::vector<char> buf(64 * 1024);
    LineSplitter splitter(kMaxLine);
    auto on_line = [this](std::string_view line) { handle_line(line); };
    // A server that writes such a line is broken (the answer it held is lost): it is stopped at
    // once rather than left to time out.
    auto on_overflow = [this](std::string_view first) {
      std::string why = fmt::format(
          "MCP server '{}' wrote a line longer than {} bytes; it was stopped", server_id, kMaxLine);
      report_error("LineTooLong", fmt::format("{}: {}", why, quoted_line(first)));
      mark_dead(why);
    };
    for (;;) {
      auto [ec, n] = co_await out.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) splitter.feed(std::string_view(buf.data(), n), on_line, on_overflow);
      if (ec) break;
    }
    splitter.finish(on_line);
    stdout_closed = true;
    wake();
    co_await wait_until([this] { return exit_status.has_value() && stderr_closed; }, kExitSettle);
    std::string why =
        exit_status ? fmt::format("MCP server '{}' {}", server_id, exit_text(*exit_status))
                    : fmt::format("MCP server '{}' closed its output", server_id);
    mark_dead(why);
  }

  Task<> read_stderr() {
    auto self = shared_from_this();
    std::vector<char> buf(16 * 1024);
    LineSplitter splitter(kMaxStderrLine);
    auto on_line = [this](std::string_view line) {
      if (!line.empty()) stderr_logger->info("{}", utf8_replace_invalid(line));
    };
    auto on_overflow = [this](std::string_view first) {
      stderr_logger->info("{}...", utf8_replace_invalid(first));
    };
    for (;;) {
      auto [ec, n] = co_await err.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        std::string_view chunk(buf.data(), n);
        stderr_tail.append(chunk);
        if (stderr_tail.size() > kStderrTail)
          stderr_tail.erase(0, stderr_tail.size() - kStderrTail);
        splitter.feed(chunk, on_line, on_overflow);
      }
      if (ec) break;
    }
    splitter.finish(on_line);
    stderr_closed = true;
    wake();
  }

  Task<> wait_exit() {
    auto self = shared_from_this();
    int status = co_await platform::async_wait_exit(pid);
    exit_status = status;
    reaped = true;
    wake();
    if (!stdout_closed) {
      co_await wait_until([this] { return stdout_closed; }, kExitSettle);
      // Something it started holds its output open: the server has ended all the same.
      if (!stdout_closed)
        mark_dead(fmt::format("MCP server '{}' {}", server_id, exit_text(status)));
    }
    co_await stop_leftovers();
    // Whatever still holds the pipes cannot be stopped by us.
    co_await wait_until([this] { return stdout_closed && stderr_closed; }, kExitSettle);
    close_pipes();
  }

  // Once the server has ended, what it started and left running (helpers in its group or out of
  // it): SIGTERM, then SIGKILL `grace` later.
  Task<> stop_leftovers() {
    tree->begin_stop();
    if (tree->alive()) {
      logger->info("MCP server '{}' left processes running, stopping them", server_id);
      for (int sig : {SIGTERM, SIGKILL}) {
        tree->signal(sig);
        const auto deadline = Clock::now() + shutdown_grace;
        while (tree->alive() && Clock::now() < deadline) co_await sleep_for(50ms);
        if (!tree->alive()) break;
      }
    }
    leftovers_stopped = true;
  }

  void handle_line(std::string_view line) {
    if (trim(line).empty()) return;
    if (relay.saturated(Clock::now()) && is_notification_text(line)) {
      hold_back();
      return;
    }
    // JavaScript servers write lone surrogates (a string cut mid-emoji) and some write bytes
    // that are not UTF-8; their answers must not be lost for it.
    std::optional<std::string> repaired = json_unicode_repaired(line);
    if (repaired) line = *repaired;
    Json message = parse_json(line, false);
    if (message.is_discarded()) {
      report_error("ParseError", fmt::format("MCP server '{}' wrote a line that is not JSON: {}",
                                             server_id, quoted_line(line)));
      return;
    }
    if (message.is_array() && !message.empty()) {
      for (auto& m : message) dispatch(std::move(m), line);
      return;
    }
    dispatch(std::move(message), line);
  }

  void dispatch(Json message, std::string_view line) {
    auto invalid = [&] {
      report_error("InvalidMessage",
                   fmt::format("MCP server '{}' wrote a line that is not a JSON-RPC message: {}",
                               server_id, quoted_line(line)));
    };
    if (!message.is_object()) return invalid();
    auto method = message.find("method");
    auto id = message.find("id");
    if (method != message.end()) {
      if (!method->is_string()) return invalid();
      if (id != message.end() && !id->is_null()) return handle_server_request(std::move(message));
      return handle_notification(std::move(message));
    }
    if (id != message.end() && (message.contains("result") || message.contains("error")))
      return handle_response(message);
    invalid();
  }

  void handle_response(Json& message) {
    const Json& id = message["id"];
    std::shared_ptr<Pending> p;
    if (id.is_number_integer()) {
      auto it = pending.find(id.get<std::int64_t>());
      if (it != pending.end()) {
        p = it->second;
        pending.erase(it);
      }
    }
    if (!p) {
      logger->debug("MCP server '{}': dropped an answer to no request in flight (id {})",
                    server_id, id.dump());
      return;
    }
    p->done = true;
    if (auto e = message.find("error"); e != message.end() && !e->is_null()) {
      std::string text = e->is_object() ? as_text(get_or(*e, "message", "")) : as_text(*e);
      Json code = get_or(*e, "code", nullptr);
      p->error = fmt::format("MCP server '{}' refused '{}': {}{}", server_id, p->method, text,
                             code.is_null() ? "" : fmt::format(" (code {})", code.dump()));
    } else {
      p->result = std::move(message["result"]);
    }
    p->timer.cancel();
  }

  void handle_server_request(Json message) {
    const std::string method = message["method"].get<std::string>();
    Json id = message["id"];
    if (method == "ping") {
      send({{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}});
    } else {
      send({{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", -32601}, {"message", "Method not found"}}}});
    }
    ServerMessage m;
    m.kind = ServerMessage::Kind::request;
    m.server_id = server_id;
    m.method = method;
    m.id = std::move(id);
    m.raw = std::move(message);
    if (admit()) deliver(m);
  }

  void handle_notification(Json message) {
    const std::string method = message["method"].get<std::string>();
    if (!admit()) return;
    if (method == "notifications/message") {
      if (!handlers.on_log) return;
      try {
        handlers.on_log(get_or(message, "params", Json::object()), server_id);
      } catch (const std::exception& e) {
        logger->error("MCP server '{}': log handler failed: {}", server_id, e.what());
      }
      return;
    }
    ServerMessage m;
    m.kind = ServerMessage::Kind::notification;
    m.server_id = server_id;
    m.method = method;
    m.raw = std::move(message);
    deliver(m);
  }

  void report_error(const char* kind, std::string text) {
    // Why a server was stopped always gets through.
    if (std::string_view(kind) != "LineTooLong" && !admit()) return;
    ServerMessage m;
    m.kind = ServerMessage::Kind::error;
    m.server_id = server_id;
    m.error_kind = kind;
    m.error_text = std::move(text);
    deliver(m);
  }

  // --- the relay's bound ----------------------------------------------------------------------

  bool admit() {
    if (relay.admit(Clock::now())) return true;
    schedule_summary();
    return false;
  }

  void hold_back() {
    relay.hold_back(Clock::now());
    schedule_summary();
  }

  void schedule_summary() {
    if (summary_pending) return;
    summary_pending = true;
    auto self = shared_from_this();
    asio::co_spawn(ex, self->send_summaries(),
                   [id = server_id](std::exception_ptr ep) { log_task_failure(id, ep); });
  }

  // One log message a second while messages are held back, saying how many.
  Task<> send_summaries() {
    auto self = shared_from_this();
    while (auto due = relay.summary_due()) {
      asio::steady_timer timer(ex, *due);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::uint64_t held = relay.take_summary(Clock::now());
      if (held == 0 || !handlers.on_log) continue;
      Json params = {{"level", "warning"},
                     {"logger", "corvane-mcp"},
                     {"data", fmt::format("{} messages from MCP server '{}' were not relayed in "
                                          "the last second (more than {:g} a second)",
                                          with_commas(static_cast<std::int64_t>(held)), server_id,
                                          relay_rate)}};
      try {
        handlers.on_log(params, server_id);
      } catch (const std::exception& e) {
        logger->error("MCP server '{}': log handler failed: {}", server_id, e.what());
      }
    }
    summary_pending = false;
  }

  void deliver(const ServerMessage& m) {
    if (!handlers.on_message) return;
    try {
      handlers.on_message(m);
    } catch (const std::exception& e) {
      logger->error("MCP server '{}': message handler failed: {}", server_id, e.what());
    }
  }

  // --- ending -------------------------------------------------------------------------------

  std::string with_stderr_tail(std::string why) const {
    std::string tail = trim(utf8_replace_invalid(stderr_tail));
    if (!tail.empty()) why += "\nLast error output of the server:\n" + tail;
    return why;
  }

  // No more requests: fail those in flight, and end the process if it still runs.
  void mark_dead(const std::string& why, bool expected = false) {
    if (dead) return;
    dead = true;
    if (running_flag) running_flag->store(false);
    death = with_stderr_tail(why);
    if (expected)
      logger->info("{}", why);
    else if (ready)
      logger->error("{}", death);
    fail_all(death);
    if (!reaped && !terminating) terminate();
  }

  void close_pipes() {
    boost::system::error_code ec;
    in.close(ec);
    out.close(ec);
    err.close(ec);
  }

  // Closes the input, then SIGTERM and SIGKILL to the process group, `grace` apart.
  void terminate() {
    if (terminating) return;
    terminating = true;
    auto self = shared_from_this();
    asio::co_spawn(ex, self->escalate(shutdown_grace),
                   [id = server_id](std::exception_ptr ep) { log_task_failure(id, ep); });
  }

  Task<> escalate(std::chrono::milliseconds grace) {
    auto self = shared_from_this();
    // The server may end as soon as its input closes, and then what it started outside its
    // session would be known only by when it started.
    tree->survey();
    boost::system::error_code ec;
    in.close(ec);
    co_await wait_until([this] { return reaped; }, grace);
    if (!reaped) {
      logger->info("MCP server '{}' still runs after its input closed, sending SIGTERM",
                   server_id);
      tree->begin_stop();
      tree->signal(SIGTERM);
      co_await wait_until([this] { return reaped; }, grace);
    }
    if (!reaped) {
      logger->warn("MCP server '{}' ignored SIGTERM, sending SIGKILL", server_id);
      tree->signal(SIGKILL);
    }
    // What it leaves is stopped once it has been reaped (`wait_exit`).
  }
};

ServerConnection::ServerConnection(Executor ex, ServerLaunch launch, McpHandlers handlers,
                                   ClientOptions options)
    : ex_(std::move(ex)),
      launch_(std::move(launch)),
      handlers_(std::move(handlers)),
      options_(std::move(options)) {}

ServerConnection::~ServerConnection() { close(); }

bool ServerConnection::running() const { return running_->load(); }

void ServerConnection::close() {
  if (closed_) return;
  closed_ = true;
  if (link_) {
    link_->mark_dead(fmt::format("MCP server '{}' was closed", launch_.id), true);
  }
  if (starting_) starting_->mark_dead(fmt::format("MCP server '{}' was closed", launch_.id), true);
}

Task<std::shared_ptr<ServerConnection::Link>> ServerConnection::ensure_link() {
  if (closed_) throw Error(fmt::format("MCP server '{}' was closed", launch_.id));
  if (link_ && !link_->dead) co_return link_;
  auto attempts_seen = start_attempts_;
  auto guard = co_await start_mutex_.lock();
  if (closed_) throw Error(fmt::format("MCP server '{}' was closed", launch_.id));
  if (link_ && !link_->dead) co_return link_;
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

Task<std::shared_ptr<ServerConnection::Link>> ServerConnection::start_link() {
  if (!launch_.config_error.empty())
    throw Error(fmt::format("Cannot start MCP server '{}': {}", launch_.id, launch_.config_error));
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
  auto link = std::make_shared<Link>(ex_, launch_.id, handlers_, options_);
  link->start(std::move(child));
  starting_ = link;
  log::get("corvane-mcp")->info("Started MCP server '{}' (pid {})", launch_.id, link->pid);

  Json params = {{"protocolVersion", supported_protocol_versions.front()},
                 {"capabilities", Json::object()},
                 {"clientInfo",
                  {{"name", options_.client_name}, {"version", options_.client_version}}}};
  std::string failure;
  struct ClearStarting {
    std::shared_ptr<Link>& slot;
    ~ClearStarting() { slot.reset(); }
  } clear_starting{starting_};
  try {
    auto startup_timeout = options_.startup_timeout.count() > 0 ? options_.startup_timeout
                                                                : options_.request_timeout;
    Json init = co_await link->call("initialize", std::move(params), startup_timeout, false);
    Json version = get_or(init, "protocolVersion", nullptr);
    std::string v = version.is_string() ? version.get<std::string>() : version.dump();
    if (std::find(supported_protocol_versions.begin(), supported_protocol_versions.end(), v) ==
        supported_protocol_versions.end()) {
      std::vector<std::string> list(supported_protocol_versions);
      throw Error(fmt::format(
          "MCP server '{}' answered with protocol version {}, which this client does not "
          "speak (it speaks {})",
          launch_.id, version.dump(), fmt::join(list, ", ")));
    }
    protocol_version_ = v;
    link->notify("notifications/initialized", nullptr);
    link->ready = true;
    link->running_flag = running_;
    running_->store(true);
  } catch (const boost::system::system_error& e) {
    link->mark_dead(fmt::format("MCP server '{}' start was cancelled", launch_.id));
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    link->mark_dead(failure);
    throw Error(link->death.empty() ? failure : link->death);
  }
  co_return link;
}

Task<Json> ServerConnection::request(std::string method, Json params) {
  auto self = shared_from_this();
  auto link = co_await ensure_link();
  const bool listing = method == "tools/list";
  try {
    co_return co_await link->call(std::move(method), std::move(params), options_.request_timeout,
                                  true);
  } catch (const RequestTimedOut& e) {
    // A server that cannot list its tools is reported crashed: it must not go on running.
    if (listing) link->mark_dead(fmt::format("{}; it was stopped", e.what()));
    throw;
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
    if (next == page.end() || next->is_null() || (next->is_string() && next->get_ref<const std::string&>().empty()))
      break;
    if (!seen.insert(next->dump()).second)
      throw Error(fmt::format("MCP server '{}' repeated the tool list cursor {}", launch_.id,
                              next->dump()));
    cursor = *next;
  }
  co_return tools;
}

Task<Json> ServerConnection::call_tool(const std::string& name, Json arguments) {
  if (arguments.is_null()) arguments = Json::object();
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = std::move(arguments);
  co_return co_await request("tools/call", std::move(params));
}

}  // namespace corvane::mcp
