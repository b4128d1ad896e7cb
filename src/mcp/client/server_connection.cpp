#include "mcp/client/server_connection.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <set>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "mcp/client/http_transport.hpp"
#include "mcp/client/line_splitter.hpp"
#include "mcp/client/line_tail.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"

namespace corvane::mcp {

const std::vector<std::string> supported_protocol_versions = {"2025-11-25", "2025-06-18",
                                                              "2025-03-26", "2024-11-05"};
const std::string modern_protocol_version = "2026-07-28";

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxLine = 10 * 1024 * 1024;
constexpr std::size_t kMaxStderrLine = 64 * 1024;
// What a crashed server's error text quotes of its error output: a stack trace's worth.
constexpr std::size_t kStderrTailLines = 20;
constexpr std::size_t kStderrTailLineBytes = 400;
// After a server's output closes: how long its exit status and last error output may take.
constexpr auto kExitSettle = 500ms;
// Rounds of input a server may ask for before one request is given up.
constexpr int kMaxInputRounds = 8;

constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// Errors that only a modern server answers with, so the probe's answer shows its era.
bool is_modern_error(std::optional<std::int64_t> code) {
  return code && (*code == -32020 || *code == -32021 || *code == -32022);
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

std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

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

// One run of a local server's process: its pipes and the tasks that read its output and wait
// for its exit. Shared by those tasks; lives until the process is reaped.
struct ServerConnection::Link : RpcPeer {
  Link(Executor executor, std::string id, McpHandlers h, const ClientOptions& options)
      : RpcPeer(executor, std::move(id), std::move(h), options),
        shutdown_grace(options.shutdown_grace),
        in(executor),
        out(executor),
        err(executor),
        stderr_logger(log::get("mcp." + server_id_ + ".stderr")) {}

  ~Link() override {
    // Only when the loop went away before the server and what it started had ended: leave
    // nothing of it running.
    if (tree && !leftovers_stopped) {
      tree->begin_stop();
      tree->signal(SIGKILL);
    }
    if (pid > 0 && !reaped) platform::reap_in_background(pid);
  }

  std::shared_ptr<Link> self() { return std::static_pointer_cast<Link>(shared_from_this()); }

  std::chrono::milliseconds shutdown_grace;
  int pid = -1;
  std::unique_ptr<platform::ProcessTree> tree;  // the server and whatever it starts
  bool leftovers_stopped = false;
  asio::posix::stream_descriptor in, out, err;
  std::shared_ptr<spdlog::logger> stderr_logger;

  std::deque<std::string> outbox;
  bool writing = false;

  bool terminating = false;  // escalation started
  bool reaped = false;
  std::optional<int> exit_status;
  bool stdout_closed = false;
  bool stderr_closed = false;
  LineTail stderr_tail{kStderrTailLines, kStderrTailLineBytes};
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;

  void start(platform::Child child) {
    pid = child.pid;
    tree = std::make_unique<platform::ProcessTree>(pid);
    in.assign(child.in.release());
    out.assign(child.out.release());
    err.assign(child.err.release());
    auto s = self();
    auto on_done = [id = server_id_](std::exception_ptr ep) { log_task_failure(id, ep); };
    asio::co_spawn(ex_, s->read_stdout(), on_done);
    asio::co_spawn(ex_, s->read_stderr(), on_done);
    asio::co_spawn(ex_, s->wait_exit(), on_done);
  }

  // --- waiting on the link's own events -----------------------------------------------------

  void wake() {
    for (auto& t : waiters) t->cancel();
  }

  template <typename Pred>
  Task<> wait_until(Pred pred, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (!pred()) {
      auto t = std::make_shared<asio::steady_timer>(ex_, deadline);
      waiters.push_back(t);
      boost::system::error_code ec;
      co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::erase(waiters, t);
      if (!ec) break;
    }
  }

  // --- writing ------------------------------------------------------------------------------

  void transmit(Json message, std::optional<std::int64_t>, HeaderList) override {
    if (!in.is_open()) return;
    outbox.push_back(dump_utf8(message) + "\n");
    if (!writing) {
      writing = true;
      asio::co_spawn(ex_, self()->write_loop(),
                     [id = server_id_](std::exception_ptr ep) { log_task_failure(id, ep); });
    }
  }

  Task<> write_loop() {
    auto s = self();
    while (!outbox.empty() && in.is_open()) {
      auto [ec, n] = co_await asio::async_write(in, asio::buffer(outbox.front()),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        outbox.clear();
        if (ec != asio::error::operation_aborted && !dead()) {
          // Most often the server has just exited: then the end of its output reports it,
          // with its exit status and last error output, which say more than the broken pipe.
          co_await wait_until([this] { return stdout_closed; }, kExitSettle);
          if (!stdout_closed && !dead())
            mark_dead(fmt::format("MCP server '{}' stopped reading its input ({})", server_id_,
                                  ec.message()));
        }
        break;
      }
      outbox.pop_front();
    }
    outbox.clear();
    writing = false;
  }

  // --- reading ------------------------------------------------------------------------------

  Task<> read_stdout() {
    auto s = self();
    std::vector<char> buf(64 * 1024);
    LineSplitter splitter(kMaxLine);
    auto on_line = [this](std::string_view line) { handle_line(line); };
    // A server that writes such a line is broken (the answer it held is lost): it is stopped at
    // once rather than left to time out.
    auto on_overflow = [this](std::string_view first) {
      std::string why =
          fmt::format("MCP server '{}' wrote a line longer than {} bytes; it was stopped",
                      server_id_, kMaxLine);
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
    std::string why = exit_status
                          ? fmt::format("MCP server '{}' {}", server_id_, exit_text(*exit_status))
                          : fmt::format("MCP server '{}' closed its output", server_id_);
    mark_dead(why);
  }

  Task<> read_stderr() {
    auto s = self();
    std::vector<char> buf(16 * 1024);
    LineSplitter splitter(kMaxStderrLine);
    auto on_line = [this](std::string_view line) {
      stderr_tail.add(line);
      if (!line.empty()) stderr_logger->info("{}", utf8_replace_invalid(line));
    };
    auto on_overflow = [this](std::string_view first) {
      stderr_tail.add(std::string(first) + "...");
      stderr_logger->info("{}...", utf8_replace_invalid(first));
    };
    for (;;) {
      auto [ec, n] = co_await err.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) splitter.feed(std::string_view(buf.data(), n), on_line, on_overflow);
      if (ec) break;
    }
    splitter.finish(on_line);
    stderr_closed = true;
    wake();
  }

  Task<> wait_exit() {
    auto s = self();
    int status = co_await platform::async_wait_exit(pid);
    exit_status = status;
    reaped = true;
    wake();
    if (!stdout_closed) {
      co_await wait_until([this] { return stdout_closed; }, kExitSettle);
      // Something it started holds its output open: the server has ended all the same.
      if (!stdout_closed)
        mark_dead(fmt::format("MCP server '{}' {}", server_id_, exit_text(status)));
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
      logger_->info("MCP server '{}' left processes running, stopping them", server_id_);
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
    if (held_back(line)) return;
    Json message = parse_server_text(line);
    if (message.is_discarded()) {
      report_error("ParseError", fmt::format("MCP server '{}' wrote a line that is not JSON: {}",
                                             server_id_, quoted_line(line)));
      return;
    }
    if (message.is_array() && !message.empty()) {
      for (auto& m : message) receive(std::move(m), line);
      return;
    }
    receive(std::move(message), line);
  }

  // --- ending -------------------------------------------------------------------------------

  std::string explain(std::string why) const override {
    std::string tail = stderr_tail.text();
    if (!tail.empty()) why += "\nLast error output of the server:\n" + tail;
    return why;
  }

  void on_dead() override {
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
    asio::co_spawn(ex_, self()->escalate(shutdown_grace),
                   [id = server_id_](std::exception_ptr ep) { log_task_failure(id, ep); });
  }

  Task<> escalate(std::chrono::milliseconds grace) {
    auto s = self();
    // The server may end as soon as its input closes, and then what it started outside its
    // session would be known only by when it started.
    tree->survey();
    boost::system::error_code ec;
    in.close(ec);
    co_await wait_until([this] { return reaped; }, grace);
    if (!reaped) {
      logger_->info("MCP server '{}' still runs after its input closed, sending SIGTERM",
                    server_id_);
      tree->begin_stop();
      tree->signal(SIGTERM);
      co_await wait_until([this] { return reaped; }, grace);
    }
    if (!reaped) {
      logger_->warn("MCP server '{}' ignored SIGTERM, sending SIGKILL", server_id_);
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
      options_(std::move(options)),
      pause_(std::make_shared<asio::steady_timer>(ex_)) {
  if (!options_.eras) options_.eras = std::make_shared<EraMemory>();
}

ServerConnection::~ServerConnection() { close(); }

bool ServerConnection::running() const { return running_->load(); }

void ServerConnection::close() {
  if (closed_) return;
  closed_ = true;
  pause_->cancel();
  if (link_) link_->mark_dead(fmt::format("MCP server '{}' was closed", launch_.id), true);
  if (starting_) starting_->mark_dead(fmt::format("MCP server '{}' was closed", launch_.id), true);
}

Task<std::shared_ptr<RpcPeer>> ServerConnection::ensure_link() {
  if (closed_) throw Error(fmt::format("MCP server '{}' was closed", launch_.id));
  if (link_ && !link_->dead()) co_return link_;
  auto attempts_seen = start_attempts_;
  auto guard = co_await start_mutex_.lock();
  if (closed_) throw Error(fmt::format("MCP server '{}' was closed", launch_.id));
  if (link_ && !link_->dead()) co_return link_;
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

std::shared_ptr<RpcPeer> ServerConnection::spawn_process() {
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
  log::get("corvane-mcp")->info("Started MCP server '{}' (pid {})", launch_.id, link->pid);
  return link;
}

Task<std::shared_ptr<RpcPeer>> ServerConnection::start_link() {
  if (!launch_.config_error.empty())
    throw Error(fmt::format("Cannot start MCP server '{}': {}", launch_.id, launch_.config_error));
  std::shared_ptr<RpcPeer> link;
  if (launch_.transport == TransportKind::http)
    link = std::make_shared<HttpLink>(ex_, launch_, handlers_, options_);
  else
    link = spawn_process();
  starting_ = link;

  std::string failure;
  struct ClearStarting {
    std::shared_ptr<RpcPeer>& slot;
    ~ClearStarting() { slot.reset(); }
  } clear_starting{starting_};
  try {
    co_await handshake(link);
    link->set_ready(running_);
    if (era_ == Era::modern) listen_for_changes(link);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) {
      link->mark_dead(fmt::format("MCP server '{}' start was cancelled", launch_.id));
      throw;
    }
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    link->mark_dead(failure);
    throw Error(link->death().empty() ? failure : link->death());
  }
  co_return link;
}

// --- the handshake --------------------------------------------------------------------------

Task<> ServerConnection::handshake(std::shared_ptr<RpcPeer> link) {
  auto self = shared_from_this();
  auto startup_timeout =
      options_.startup_timeout.count() > 0 ? options_.startup_timeout : options_.request_timeout;
  std::string key = launch_key(launch_);
  Era known = options_.eras->get(key);
  if (known != Era::legacy) {
    // The probe waits for a booting server like any first request would, but a local legacy
    // server that ignores it must not hold the start for the whole start-up time. (A remote
    // one always answers, by HTTP status if nothing else.)
    bool remote = launch_.transport == TransportKind::http;
    auto probe = known == Era::modern || remote ? startup_timeout
                                                : std::min(options_.probe_timeout, startup_timeout);
    if (co_await discover(link, probe)) {
      options_.eras->set(key, Era::modern);
      co_return;
    }
  }
  co_await initialize(link, startup_timeout);
  options_.eras->set(key, Era::legacy);
}

// "server/discover": true when the server speaks the modern era (and the handshake is done),
// false when it is a legacy server. Throws when it cannot be reached or speaks no version of
// ours.
Task<bool> ServerConnection::discover(std::shared_ptr<RpcPeer> link,
                                      std::chrono::milliseconds timeout) {
  protocol_version_ = modern_protocol_version;
  era_ = Era::modern;
  std::optional<Json> result;
  std::vector<std::string> supported;
  bool legacy = false;
  bool remote = launch_.transport == TransportKind::http;
  try {
    // Cancelling tells nothing to a server that may not know the method; over HTTP it closes
    // the request's connection.
    result = co_await link->call("server/discover", with_meta(Json::object()), timeout, remote);
  } catch (const RpcError& e) {
    // Credentials that are refused are refused in either era.
    if (e.http_status() == 401 || e.http_status() == 403) throw;
    if (!is_modern_error(e.code())) {
      legacy = true;
    } else if (e.code() == -32022) {
      supported = texts_of(get_or(get_or(e.error(), "data", Json::object()), "supported", nullptr));
    } else {
      throw;
    }
  } catch (const SessionLost&) {
    legacy = true;
  } catch (const boost::system::system_error&) {
    throw;
  } catch (const Error&) {
    // No answer in time from a local server that still runs: a legacy server ignoring the
    // probe. A remote server that cannot be reached is not reached by "initialize" either.
    if (link->dead() || remote) throw;
    legacy = true;
  }
  era_ = Era::unknown;
  protocol_version_.clear();
  if (legacy) co_return false;
  if (result) {
    // Some legacy servers answer any method they do not know with an empty result: only a
    // discovery result (with its versions) shows a modern server.
    Json versions = get_or(*result, "supportedVersions", nullptr);
    if (!versions.is_array()) co_return false;
    supported = texts_of(versions);
  }
  if (contains(supported, modern_protocol_version)) {
    era_ = Era::modern;
    protocol_version_ = modern_protocol_version;
    server_capabilities_ = get_or(result.value_or(Json::object()), "capabilities", Json::object());
    if (!server_capabilities_.is_object()) server_capabilities_ = Json::object();
    link->negotiated(era_, protocol_version_);
    link->started();
    log::get("corvane-mcp")
        ->info("MCP server '{}' speaks protocol version {}", launch_.id, protocol_version_);
    co_return true;
  }
  // A modern server that also serves an older revision of ours serves it through "initialize".
  for (const auto& v : supported)
    if (contains(supported_protocol_versions, v)) co_return false;
  throw Error(
      fmt::format("MCP server '{}' speaks protocol versions {}, none of which this client "
                  "speaks ({} and {})",
                  launch_.id, quoted_list(supported), modern_protocol_version,
                  fmt::join(supported_protocol_versions, ", ")));
}

Task<> ServerConnection::initialize(std::shared_ptr<RpcPeer> link,
                                    std::chrono::milliseconds timeout) {
  Json params = {
      {"protocolVersion", supported_protocol_versions.front()},
      {"capabilities", options_.capabilities},
      {"clientInfo", {{"name", options_.client_name}, {"version", options_.client_version}}}};
  Json init = co_await link->call("initialize", std::move(params), timeout, false);
  Json version = get_or(init, "protocolVersion", nullptr);
  std::string v = version.is_string() ? version.get<std::string>() : version.dump();
  if (!contains(supported_protocol_versions, v)) {
    throw Error(
        fmt::format("MCP server '{}' answered with protocol version {}, which this client does not "
                    "speak (it speaks {})",
                    launch_.id, version.dump(), fmt::join(supported_protocol_versions, ", ")));
  }
  protocol_version_ = v;
  era_ = Era::legacy;
  server_capabilities_ = get_or(init, "capabilities", Json::object());
  if (!server_capabilities_.is_object()) server_capabilities_ = Json::object();
  link->negotiated(era_, protocol_version_);
  link->notify("notifications/initialized", nullptr);
  link->started();
}

// --- requests -------------------------------------------------------------------------------

Json ServerConnection::with_meta(Json params) const {
  if (!params.is_object()) params = Json::object();
  Json& meta = params["_meta"];
  if (!meta.is_object()) meta = Json::object();
  meta["io.modelcontextprotocol/protocolVersion"] = protocol_version_;
  meta["io.modelcontextprotocol/clientCapabilities"] = options_.capabilities;
  meta["io.modelcontextprotocol/clientInfo"] = {{"name", options_.client_name},
                                                {"version", options_.client_version}};
  if (!options_.log_level.empty()) meta["io.modelcontextprotocol/logLevel"] = options_.log_level;
  return params;
}

Json ServerConnection::answer_input_requests(const Json& requests) const {
  Json responses = Json::object();
  for (auto it = requests.begin(); it != requests.end(); ++it) {
    std::string method = as_text(get_or(*it, "method", ""));
    const char* capability = method == "elicitation/create"       ? "elicitation"
                             : method == "sampling/createMessage" ? "sampling"
                             : method == "roots/list"             ? "roots"
                                                                  : nullptr;
    if (!capability || !options_.answer_input || !options_.capabilities.contains(capability))
      throw Error(fmt::format("MCP server '{}' asked for input this client does not offer ('{}')",
                              launch_.id, method));
    responses[it.key()] = options_.answer_input(method, get_or(*it, "params", Json::object()));
  }
  return responses;
}

Task<Json> ServerConnection::exchange(std::shared_ptr<RpcPeer> link, std::string method,
                                      Json params, HeaderList extra_headers) {
  Json next = params;
  for (int round = 0;; ++round) {
    Json sent = era_ == Era::modern ? with_meta(next) : next;
    Json result =
        co_await link->call(method, std::move(sent), options_.request_timeout, true, extra_headers);
    Json type = get_or(result, "resultType", "complete");
    if (type == "complete") co_return result;
    if (type != "input_required")
      throw Error(fmt::format("MCP server '{}' answered '{}' with a result of unknown type {}",
                              launch_.id, method, type.dump()));
    if (round + 1 >= kMaxInputRounds)
      throw Error(fmt::format("MCP server '{}' still asked for input after {} rounds of '{}'",
                              launch_.id, kMaxInputRounds, method));
    // The retry is a new request: the original parameters, the answers, and the server's state
    // exactly as it was given (or none when it gave none).
    next = params.is_object() ? params : Json::object();
    if (auto requests = get_or(result, "inputRequests", nullptr); requests.is_object())
      next["inputResponses"] = answer_input_requests(requests);
    if (result.contains("requestState")) next["requestState"] = result["requestState"];
  }
}

Task<Json> ServerConnection::request(std::string method, Json params, HeaderList extra_headers) {
  auto self = shared_from_this();
  for (int attempt = 0;; ++attempt) {
    auto link = co_await ensure_link();
    std::string lost;
    try {
      co_return co_await exchange(link, method, params, extra_headers);
    } catch (const SessionLost& e) {
      if (attempt > 0) throw;
      lost = e.what();
    } catch (const RequestTimedOut& e) {
      // A server that cannot list its tools is reported crashed: it must not go on running.
      if (method == "tools/list") link->mark_dead(fmt::format("{}; it was stopped", e.what()));
      throw;
    }
    // The request never ran: open a new session and send it again, once.
    log::get("corvane-mcp")->info("{}; opening a new session", lost);
    link->mark_dead(lost, true);
  }
}

void ServerConnection::listen_for_changes(const std::shared_ptr<RpcPeer>& link) {
  if (!options_.listen_for_changes) return;
  Json tools = get_or(server_capabilities_, "tools", nullptr);
  if (!tools.is_object() || get_or(tools, "listChanged", false) != true) return;
  Json params = with_meta({{"notifications", {{"toolsListChanged", true}}}});
  asio::co_spawn(ex_, listen_loop(link, std::move(params), launch_.id, pause_),
                 [id = launch_.id](std::exception_ptr ep) { log_task_failure(id, ep); });
}

// Keeps a "subscriptions/listen" request open until the run ends; a remote server's stream that
// ended is opened again, a little later each time it fails. The run's end fails the request;
// closing the connection cancels `pause` as well.
Task<> ServerConnection::listen_loop(std::weak_ptr<RpcPeer> weak, Json params, std::string id,
                                     std::shared_ptr<asio::steady_timer> pause) {
  auto wait = std::chrono::milliseconds(1000);
  for (;;) {
    auto link = weak.lock();
    if (!link || link->dead()) co_return;
    bool failed = false;
    try {
      co_await link->call("subscriptions/listen", params, kNoTimeout, true);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      failed = true;
    } catch (const std::exception& e) {
      if (link->dead()) co_return;
      log::get("corvane-mcp")
          ->warn("MCP server '{}' ended its tool change stream: {}", id, e.what());
      failed = true;
    }
    if (link->dead()) co_return;
    link.reset();
    pause->expires_after(failed ? wait : std::chrono::milliseconds(1000));
    boost::system::error_code ec;
    co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (failed) wait = std::min(wait * 2, std::chrono::milliseconds(30'000));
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
  if (launch_.transport == TransportKind::http) {
    // Tools whose arguments are to be mirrored into headers, and those that cannot be called
    // rightly because their annotations are broken (left out, so the others stay usable).
    tool_headers_.clear();
    std::vector<Json> usable;
    for (auto& tool : tools) {
      std::string name = as_text(get_or(tool, "name", ""));
      try {
        auto headers = param_headers_of(get_or(tool, "inputSchema", Json::object()));
        if (!headers.empty()) tool_headers_[name] = std::move(headers);
        usable.push_back(std::move(tool));
      } catch (const Error& e) {
        log::get("corvane-mcp")
            ->warn("MCP server '{}': tool '{}' left out: {}", launch_.id, name, e.what());
      }
    }
    tools = std::move(usable);
  }
  co_return tools;
}

Task<Json> ServerConnection::call_tool(const std::string& name, Json arguments) {
  if (arguments.is_null()) arguments = Json::object();
  HeaderList headers;
  if (auto it = tool_headers_.find(name); it != tool_headers_.end())
    headers = param_header_values(it->second, arguments);
  Json params = Json::object();
  params["name"] = name;
  params["arguments"] = std::move(arguments);
  co_return co_await request("tools/call", std::move(params), std::move(headers));
}

}  // namespace corvane::mcp
