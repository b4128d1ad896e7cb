#include "mcp/client/server_process.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spdlog/logger.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/text.hpp"
#include "platform/stop_tree.hpp"

namespace corvane::mcp {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxStderrLine = 64 * 1024;
// What a crashed server's error text quotes of its error output: a stack trace's worth.
constexpr std::size_t kStderrTailLines = 20;
constexpr std::size_t kStderrTailLineBytes = 400;
// A server that does not end when its input closes, and what it leaves running.
constexpr int STOP_SIGNALS[] = {SIGTERM, SIGKILL};

}  // namespace

std::string exit_text(int status) {
  if (status < 0) return fmt::format("was ended by signal {}", -status);
  return fmt::format("exited with status {}", status);
}

void log_task_failure(const std::string& server_id, std::exception_ptr ep) {
  if (!ep || is_cancellation(ep)) return;
  log::get("corvane-mcp")->error("MCP server '{}': {}", server_id, failure_text(ep));
}

ServerProcess::ServerProcess(Executor ex, std::string server_id,
                             std::chrono::milliseconds shutdown_grace)
    : ex_(ex),
      server_id_(std::move(server_id)),
      shutdown_grace_(shutdown_grace),
      logger_(log::get("corvane-mcp")),
      stderr_logger_(log::get("mcp." + server_id_ + ".stderr")),
      in_(ex),
      out_(ex),
      err_(ex),
      stderr_tail_(kStderrTailLines, kStderrTailLineBytes) {}

ServerProcess::~ServerProcess() {
  // Only when the loop went away before the server and what it started had ended: leave
  // nothing of it running.
  if (tree_ && !leftovers_stopped_) {
    tree_->begin_stop();
    tree_->signal(SIGKILL);
  }
  if (pid_ > 0 && !reaped_) platform::reap_in_background(pid_);
}

void ServerProcess::start(platform::Child child, OnEnded on_ended) {
  on_ended_ = std::move(on_ended);
  pid_ = child.pid;
  tree_ = std::make_unique<platform::ProcessTree>(pid_);
  in_.assign(child.in.release());
  out_.assign(child.out.release());
  err_.assign(child.err.release());
  auto on_done = [id = server_id_](std::exception_ptr ep) { log_task_failure(id, ep); };
  asio::co_spawn(ex_, read_stderr(), on_done);
  asio::co_spawn(ex_, wait_exit(), on_done);
}

void ServerProcess::wake() {
  for (auto& t : waiters_) t->cancel();
}

void ServerProcess::output_closed() {
  stdout_closed_ = true;
  wake();
}

Task<bool> ServerProcess::wait_reaped(Clock::duration limit) {
  co_await wait_until([this] { return reaped_; }, limit);
  co_return reaped_;
}

Task<> ServerProcess::read_stderr() {
  auto s = shared_from_this();
  auto on_line = [this](std::string_view line) {
    stderr_tail_.add(line);
    if (!line.empty()) stderr_logger_->info("{}", utf8_replace_invalid(line));
  };
  auto on_overflow = [this](std::string_view first) {
    stderr_tail_.add(std::string(first) + "...");
    stderr_logger_->info("{}...", utf8_replace_invalid(first));
  };
  co_await read_lines(err_, 16 * 1024, kMaxStderrLine, on_line, on_overflow);
  stderr_closed_ = true;
  wake();
}

Task<> ServerProcess::wait_exit() {
  auto s = shared_from_this();
  int status = co_await platform::async_wait_exit(pid_);
  exit_status_ = status;
  reaped_ = true;
  wake();
  if (!stdout_closed_) {
    co_await wait_until([this] { return stdout_closed_; }, kExitSettle);
    // Something it started holds its output open: the server has ended all the same.
    if (!stdout_closed_ && on_ended_)
      on_ended_(fmt::format("MCP server '{}' {}", server_id_, exit_text(status)));
  }
  co_await stop_leftovers();
  // Whatever still holds the pipes cannot be stopped by us.
  co_await wait_until([this] { return stdout_closed_ && stderr_closed_; }, kExitSettle);
  close_pipes();
}

// Once the server has ended, what it started and left running (helpers in its group or out of
// it): SIGTERM, then SIGKILL `grace` later.
Task<> ServerProcess::stop_leftovers() {
  tree_->begin_stop();
  if (tree_->alive()) {
    logger_->info("MCP server '{}' left processes running, stopping them", server_id_);
    co_await platform::stop_tree(
        *tree_, STOP_SIGNALS,
        {.ended = platform::tree_gone(*tree_, 50ms), .wait = shutdown_grace_});
  }
  leftovers_stopped_ = true;
}

void ServerProcess::close_pipes() {
  boost::system::error_code ec;
  in_.close(ec);
  out_.close(ec);
  err_.close(ec);
}

void ServerProcess::terminate() {
  // Not started: a link fed its output directly has no process to stop.
  if (reaped_ || terminating_ || !tree_) return;
  terminating_ = true;
  asio::co_spawn(ex_, escalate(shutdown_grace_),
                 [id = server_id_](std::exception_ptr ep) { log_task_failure(id, ep); });
}

Task<> ServerProcess::escalate(std::chrono::milliseconds grace) {
  auto s = shared_from_this();
  // The server may end as soon as its input closes, and then what it started outside its
  // session would be known only by when it started.
  tree_->survey();
  boost::system::error_code ec;
  in_.close(ec);
  co_await wait_until([this] { return reaped_; }, grace);
  if (!reaped_) {
    co_await platform::stop_tree(
        *tree_, STOP_SIGNALS,
        {.ended = [this](platform::StopSteps::Duration limit) { return wait_reaped(limit); },
         .wait = grace,
         .before_signal =
             [this](int sig) {
               if (sig == SIGTERM)
                 logger_->info("MCP server '{}' still runs after its input closed, sending SIGTERM",
                               server_id_);
               else
                 logger_->warn("MCP server '{}' ignored SIGTERM, sending SIGKILL", server_id_);
             }});
  }
  // What it leaves is stopped once it has been reaped (`wait_exit`).
}

}  // namespace corvane::mcp
