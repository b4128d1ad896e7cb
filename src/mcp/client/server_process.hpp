#pragma once
// One run of a local MCP server's process (internal to the MCP client; brings in Asio): its
// pipes, its error output (logged, the last lines kept for error texts), the wait for its end,
// and stopping it together with whatever it started. What travels on the pipes is the business
// of its `StdioLink`.
//
// Shared by its link and by its own tasks (error output reader, exit waiter, escalation); lives
// until the process has been reaped. Used on the client's loop only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/loop.hpp"
#include "mcp/client/line_splitter.hpp"
#include "mcp/client/line_tail.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"

namespace spdlog {
class logger;
}

namespace corvane::mcp {

// "exited with status N" or "was ended by signal N", for a server's end.
std::string exit_text(int status);

// Logs how a task of a server ended, unless it ended normally or by cancellation.
void log_task_failure(const std::string& server_id, std::exception_ptr ep);

// Reads `pipe` to its end, `buffer_bytes` at a time, handing on its lines (see LineSplitter).
template <typename OnLine, typename OnOverflow>
Task<> read_lines(boost::asio::posix::stream_descriptor& pipe, std::size_t buffer_bytes,
                  std::size_t max_line, OnLine on_line, OnOverflow on_overflow) {
  std::vector<char> buf(buffer_bytes);
  LineSplitter splitter(max_line);
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) splitter.feed(std::string_view(buf.data(), n), on_line, on_overflow);
    if (ec) break;
  }
  splitter.finish(on_line);
}

class ServerProcess : public std::enable_shared_from_this<ServerProcess> {
 public:
  using Clock = std::chrono::steady_clock;
  // After a server's output closes: how long its exit status and last error output may take.
  static constexpr Clock::duration kExitSettle = std::chrono::milliseconds(500);
  // The server ended while something it started still holds its output open.
  using OnEnded = std::function<void(std::string why)>;

  ServerProcess(Executor ex, std::string server_id, std::chrono::milliseconds shutdown_grace);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Takes over `child`; starts reading its error output and waiting for its end.
  void start(platform::Child child, OnEnded on_ended);

  int pid() const { return pid_; }
  boost::asio::posix::stream_descriptor& input() { return in_; }
  boost::asio::posix::stream_descriptor& output() { return out_; }

  // The link has read the output to its end.
  void output_closed();
  bool is_output_closed() const { return stdout_closed_; }
  bool error_output_closed() const { return stderr_closed_; }
  bool reaped() const { return reaped_; }
  const std::optional<int>& exit_status() const { return exit_status_; }
  // The last lines of error output, or "".
  std::string error_tail() const { return stderr_tail_.text(); }

  // Completes once `pred` holds or `limit` has passed; `pred` is looked at again on each event
  // of the process (output or error output closed, reaped).
  template <typename Pred>
  Task<> wait_until(Pred pred, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    while (!pred()) {
      auto t = std::make_shared<asio::steady_timer>(ex_, deadline);
      waiters_.push_back(t);
      boost::system::error_code ec;
      co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      std::erase(waiters_, t);
      if (!ec) break;
    }
  }

  // Closes the input, then SIGTERM and SIGKILL to the process tree, the grace period apart.
  // Once; nothing when the process has been reaped already.
  void terminate();

 private:
  void wake();
  Task<> read_stderr();
  Task<> wait_exit();
  Task<> stop_leftovers();
  Task<> escalate(std::chrono::milliseconds grace);
  Task<bool> wait_reaped(Clock::duration limit);
  void close_pipes();

  Executor ex_;
  std::string server_id_;
  std::chrono::milliseconds shutdown_grace_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> stderr_logger_;
  OnEnded on_ended_;
  int pid_ = -1;
  std::unique_ptr<platform::ProcessTree> tree_;  // the server and whatever it starts
  bool leftovers_stopped_ = false;
  boost::asio::posix::stream_descriptor in_, out_, err_;
  bool terminating_ = false;  // escalation started
  bool reaped_ = false;
  std::optional<int> exit_status_;
  bool stdout_closed_ = false;
  bool stderr_closed_ = false;
  LineTail stderr_tail_;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace corvane::mcp
