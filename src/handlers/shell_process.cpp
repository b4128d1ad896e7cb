#include "handlers/shell_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/async_event.hpp"
#include "core/error.hpp"
#include "core/logging.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "handlers/blocking.hpp"
#include "platform/process.hpp"
#include "platform/process_tree.hpp"
#include "platform/stop_tree.hpp"
#include "state/session.hpp"
#include "wire/messages.hpp"

namespace corvane {

using namespace wire;
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;
using boost::system::error_code;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("corvane-edge");
  return l;
}

// A block's content in a file of its own, readable by us alone: for content too long to be one
// argument. Blocking; returns its path.
std::string write_private_script(const std::string& content) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string path = (dir / "corvane-block-XXXXXX").string();
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // created 0600
  if (fd < 0)
    throw Error(std::string("Cannot create a file for the block's content: ") +
                std::strerror(errno));
  platform::UniqueFd file(fd);
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::unlink(path.c_str());
      throw Error("Cannot write the block's content to " + path + ": " + std::strerror(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return path;
}

void remove_file(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// `text` as one word of the shell.
std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// What `bash -c` runs: the content itself, or, when it is too long to be an argument, a command
// that runs it from a file the way `-c` runs a string (same $0, no positional parameters, errors
// reported the same way but for "eval:" in front of syntax errors).
struct Started {
  platform::Child child;
  std::string script;  // the file holding the content, when there is one
};

Started start_shell(const ShellOptions& options, std::string content,
                    std::optional<std::string> cwd, bool terminal) {
  Started started;
  platform::SpawnOptions spawn_options;
  spawn_options.argv = {options.shell, "-c"};
  if (content.size() > options.longest_argument) {
    started.script = write_private_script(content);
    spawn_options.argv.push_back("eval \"$(< " + shell_quoted(started.script) + ")\"");
  } else {
    spawn_options.argv.push_back(std::move(content));
  }
  spawn_options.cwd = std::move(cwd);
  spawn_options.in = platform::Stdio::pty;
  spawn_options.out = spawn_options.err = terminal ? platform::Stdio::pty : platform::Stdio::pipe;
  try {
    started.child = platform::spawn(spawn_options);
  } catch (...) {
    remove_file(started.script);
    throw;
  }
  // What finished blocks left running comes to us once its parent ends; whatever of it has
  // ended since is reaped here, off the loop.
  platform::reap_orphans();
  return started;
}

void end_turn(const EdgeSession* client);

// One run of a block: the child, its streams and the state its tasks share. Owned by the run's
// supervising task (and briefly by whoever feeds or stops it); touched on the run's loop only.
struct Run {
  std::string block_id;
  std::uint64_t sequence = 0;  // order of the requests
  Json todo_id, request_id, timeout;
  EdgeSession* client = nullptr;
  std::shared_ptr<ShellProcess::OutputBuffer> output;
  ShellOptions options;
  int pid = -1;
  std::unique_ptr<platform::ProcessTree> tree;  // the child and whatever it starts
  std::string script;                           // the content's file, when it has one
  bool holds_slot = false;                      // counts against the session's running blocks
  bool terminal = false;
  std::optional<Descriptor> master, out, err;
  AsyncMutex input_lock;

  bool registered = false;  // from its start until it ended or was interrupted
  bool stdin_closed = false;
  bool send_failed = false;  // logged once; later failures are dropped quietly
  bool reaped = false;       // the child is not ours to signal or reap any more
  std::optional<int> return_code;
  std::string wait_error;
  AsyncEvent exited;  // the child has ended (or waiting for it failed)
  bool interrupting = false;
  AsyncEvent interrupted;  // an interrupt's escalation is through
  bool timing_out = false;
  AsyncEvent timeout_notice_sent;
  AsyncEvent finished;  // every task of the run has ended
  asio::cancellation_signal stop;

  ~Run() {
    // Only when the loop went away under a running block: leave nothing of it running.
    if (pid > 0 && !reaped) {
      kill_tree();
      platform::reap_in_background(pid);
    }
    remove_file(script);
    if (holds_slot) end_turn(client);
  }

  void kill_tree() {
    if (!tree) return;
    tree->begin_stop();
    tree->signal(SIGKILL);
  }

  void close_streams() {
    error_code ec;
    for (auto* d : {&master, &out, &err})
      if (*d) (*d)->close(ec);
  }

  // Readers blocked on a stream that something the child left behind keeps open move on.
  void cancel_reads() {
    error_code ec;
    for (auto* d : {&master, &out, &err})
      if (*d && (*d)->is_open()) (*d)->cancel(ec);
  }
};

// A block waiting for its turn; lives on the waiting task's frame.
struct SlotWaiter {
  std::size_t bytes = 0;
  AsyncEvent granted;
};

// The turns of one session's blocks. Every waiter and every run of a session is on the session's
// loop, so a turn is handed over without crossing threads.
struct SessionSlots {
  std::size_t running = 0;
  std::size_t waiting_bytes = 0;
  std::deque<SlotWaiter*> waiting;
};

// The one owner of the shell's process-wide state: every running block, turn and starting
// block of every session. Guarded by a mutex because edges of successive logins run on
// different threads; each run is still only touched from its own loop.
struct ShellRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Run>> processes;
  std::unordered_map<std::string, std::shared_ptr<Run>> stdin_writers;
  std::list<std::weak_ptr<Run>> live;  // runs whose tasks go on, for stop_all
  std::unordered_map<const EdgeSession*, SessionSlots> slots;
  // Blocks between their request and their registration (waiting for a turn, starting), so
  // that input typed meanwhile waits for them instead of being lost. Set on the session's loop.
  std::unordered_multimap<std::string, std::shared_ptr<AsyncEvent>> starting;
  // Numbers the requests, so that the latest of one block id wins its registration. Never
  // reset: a run from before a reset must not outrank a newer one.
  std::atomic<std::uint64_t> requests{0};

  // Forgets every block, turn and starting block.
  void reset() {
    std::lock_guard lock(mutex);
    processes.clear();
    stdin_writers.clear();
    live.clear();
    slots.clear();
    starting.clear();
  }
};

ShellRegistry& registry() {
  static auto* r = new ShellRegistry;  // never destroyed: runs may end during static destruction
  return *r;
}

// A running block of `client` has ended: its turn goes to the first waiting one. Called with
// the registry's mutex held, on the session's loop.
void pass_on_turn(ShellRegistry& r, const EdgeSession* client) {
  auto it = r.slots.find(client);
  if (it == r.slots.end()) return;
  SessionSlots& s = it->second;
  if (!s.waiting.empty()) {
    SlotWaiter* next = s.waiting.front();
    s.waiting.pop_front();
    s.waiting_bytes -= next->bytes;
    next->granted.set();
    return;
  }
  if (s.running > 0) --s.running;
  if (s.running == 0) r.slots.erase(it);
}

void end_turn(const EdgeSession* client) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  pass_on_turn(r, client);
}

// Waits until fewer than `max_running` blocks of `client` run and the blocks that came earlier
// have had their turn; the caller then holds a turn until it calls `end_turn`. Throws Error when
// the waiting room is full.
Task<> take_turn(const EdgeSession* client, std::size_t bytes, const ShellOptions& o) {
  auto& r = registry();
  SlotWaiter me{bytes};
  {
    std::lock_guard lock(r.mutex);
    SessionSlots& s = r.slots[client];
    if (s.waiting.empty() && s.running < std::max<std::size_t>(o.max_running, 1)) {
      ++s.running;
      co_return;
    }
    if (s.waiting.size() >= o.max_waiting || s.waiting_bytes + bytes > o.max_waiting_bytes)
      throw Error(fmt::format(
          "Too many shell blocks are waiting to run ({} blocks with {} bytes of content behind "
          "{} running); this one was not started",
          s.waiting.size(), s.waiting_bytes, s.running));
    s.waiting.push_back(&me);
    s.waiting_bytes += bytes;
  }
  // Leaves the queue when the wait ends any other way than with a turn (the task cancelled or
  // its frame destroyed); a turn granted meanwhile passes on.
  struct Leave {
    ShellRegistry& r;
    const EdgeSession* client;
    SlotWaiter& me;
    bool keep = false;
    ~Leave() {
      if (keep) return;
      std::lock_guard lock(r.mutex);
      if (me.granted.is_set()) {
        pass_on_turn(r, client);
        return;
      }
      auto it = r.slots.find(client);
      if (it == r.slots.end()) return;
      std::erase(it->second.waiting, &me);
      it->second.waiting_bytes -= me.bytes;
    }
  } leave{r, client, me};
  co_await me.granted.wait();
  leave.keep = true;
}

std::shared_ptr<Run> registered_run(const std::string& block_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.processes.find(block_id);
  return it == r.processes.end() ? nullptr : it->second;
}

std::shared_ptr<AsyncEvent> pending_start(const std::string& block_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.starting.find(block_id);
  return it == r.starting.end() ? nullptr : it->second;
}

// Marks a block as starting for as long as it lives.
class StartingMark {
 public:
  explicit StartingMark(const std::string& block_id)
      : block_id_(block_id), event_(std::make_shared<AsyncEvent>()) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.starting.emplace(block_id_, event_);
  }
  ~StartingMark() {
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      auto [first, last] = r.starting.equal_range(block_id_);
      for (auto it = first; it != last; ++it)
        if (it->second == event_) {
          r.starting.erase(it);
          break;
        }
    }
    event_->set();
  }
  StartingMark(const StartingMark&) = delete;
  StartingMark& operator=(const StartingMark&) = delete;

 private:
  std::string block_id_;
  std::shared_ptr<AsyncEvent> event_;
};

std::shared_ptr<Run> stdin_writer(const std::string& block_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.stdin_writers.find(block_id);
  return it == r.stdin_writers.end() ? nullptr : it->second;
}

// Runs start off the loop, so a later request for the same block id may be ready first: the
// registries keep pointing at the latest request's run.
void register_run(const std::shared_ptr<Run>& run) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto claim = [&](std::shared_ptr<Run>& slot) {
    if (!slot || slot->sequence < run->sequence) slot = run;
  };
  claim(r.stdin_writers[run->block_id]);
  logger()->debug("Process created with PID {}", run->pid);
  claim(r.processes[run->block_id]);
  r.live.push_back(run);
  run->registered = true;
}

// Ends the run's registration; entries that a later run of the same block id holds stay.
void unregister(Run& run) {
  run.registered = false;
  run.stdin_closed = true;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.processes.find(run.block_id); it != r.processes.end() && it->second.get() == &run)
    r.processes.erase(it);
  if (auto it = r.stdin_writers.find(run.block_id);
      it != r.stdin_writers.end() && it->second.get() == &run)
    r.stdin_writers.erase(it);
}

void forget(Run& run) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.remove_if([&](const std::weak_ptr<Run>& w) {
    auto p = w.lock();
    return !p || p.get() == &run;
  });
}

Clock::duration seconds(const Json& timeout) {
  double s = timeout.get<double>();
  if (!(s > 0)) s = 0;
  s = std::min(s, 1e9);  // about thirty years: no limit, but no clock overflow either
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

Task<> send_message(Run& run, std::string text) {
  co_await run.client->send_response(
      shell_block_message_result_msg(run.todo_id, run.block_id, text, run.request_id));
}

// Sends one piece of output and records it in the runner's output buffer. A send that fails
// (the connection ended under it) counts as dropped, as sends while disconnected are: the
// reader must go on, or the child would block on a full stream until its time limit.
Task<> send_output(Run& run, std::string text) {
  const bool keep = run.options.keep_output;
  Json content = keep ? Json(text) : Json(std::move(text));
  Json message = shell_block_message_result_msg(run.todo_id, run.block_id, content, run.request_id);
  std::exception_ptr failure;
  try {
    co_await run.client->send_response(std::move(message));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    const bool cancelled = co_await cancel_requested();
    if (cancelled) std::rethrow_exception(failure);
    if (!run.send_failed) {
      run.send_failed = true;
      logger()->error("Error sending output of block {}: {}", run.block_id, failure_text(failure));
    }
  }
  auto it = run.output->find(run.block_id);  // the owner may have taken the entry meanwhile
  if (it == run.output->end()) co_return;
  it->second.any = true;
  if (keep) it->second.text += text;
}

// Decodes one read, keeping a character that the read cut short for the next one.
Task<> forward(Run& run, std::string& carry, std::string_view bytes) {
  std::string text;
  if (carry.empty()) {
    std::size_t k = utf8_complete_prefix(bytes);
    text = utf8_replace_invalid(bytes.substr(0, k));
    carry.assign(bytes.substr(k));
  } else {
    carry.append(bytes);
    std::size_t k = utf8_complete_prefix(carry);
    text = utf8_replace_invalid(std::string_view(carry).substr(0, k));
    carry.erase(0, k);
  }
  if (!text.empty()) co_await send_output(run, std::move(text));
}

bool is_terminal_end(const error_code& ec) { return ec == boost::system::errc::io_error; }

std::size_t bytes_waiting(Descriptor& d) {
  int waiting = 0;
  if (::ioctl(d.native_handle(), FIONREAD, &waiting) != 0) return 0;
  return waiting > 0 ? static_cast<std::size_t>(waiting) : 0;
}

// Forwards one stream as it arrives, one message per read of at most 1024 bytes. Each message
// is handed to the session before the next read, so a slow service slows the child down
// instead of piling output up here.
// Once the child has ended, the stream is drained: everything already waiting is read, then
// more while it keeps coming, up to the first pause or the drain limit, so that something the
// child left running with the stream open cannot hold the block up.
Task<> read_stream(std::shared_ptr<Run> run, Descriptor& d, bool pty, const char* stream) {
  using namespace asio::experimental::awaitable_operators;
  const auto& log = logger();
  if (pty)
    log->debug("Starting to stream PTY fd for block {}", run->block_id);
  else
    log->debug("Starting to stream {} for block {}", stream, run->block_id);
  std::string carry;
  std::exception_ptr failure;
  try {
    // Reads are tried first and waited for only when nothing is there: cheaper per read than
    // an asynchronous read each time.
    d.non_blocking(true);
    std::array<char, 1024> buf;
    std::optional<Clock::time_point> drain_start;
    std::size_t owed = 0;  // bytes that were waiting when the child ended
    for (;;) {
      if (!drain_start && run->exited.is_set()) {
        drain_start = Clock::now();
        owed = bytes_waiting(d);
      }
      error_code ec;
      std::size_t n = d.read_some(asio::buffer(buf), ec);
      if (n > 0) {
        co_await forward(*run, carry, {buf.data(), n});
        if (drain_start) {
          owed -= std::min(owed, n);
          if (owed == 0 && Clock::now() - *drain_start >= run->options.drain_limit) break;
        }
        continue;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (!drain_start) {
          // The waiter cancels this wait once the child has ended.
          auto [wait_ec] =
              co_await d.async_wait(Descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
          if (is_cancellation(wait_ec)) co_await throw_if_cancel_requested();
          continue;
        }
        if (Clock::now() - *drain_start >= run->options.drain_limit) break;
        // A terminal hands over what was written a moment later; wait a little for it.
        auto r = co_await (d.async_wait(Descriptor::wait_read, asio::use_awaitable) ||
                           sleep_for(run->options.drain_pause));
        if (r.index() == 1) break;
        continue;
      }
      if (ec == asio::error::eof) break;
      if (pty && is_terminal_end(ec)) {
        log->debug("PTY closed for block {}", run->block_id);
        break;
      }
      throw boost::system::system_error(ec);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) {
      const bool cancelled = co_await cancel_requested();
      if (cancelled) std::rethrow_exception(failure);
    }
    if (pty)
      log->error("Error reading PTY fd: {}", failure_log_text(failure));
    else
      log->error("Error reading from {}: {}", stream, failure_log_text(failure));
  }
  // A character cut short at the very end is sent as a replacement character.
  if (!carry.empty()) {
    try {
      co_await send_output(*run, utf8_replace_invalid(carry));
    } catch (const std::exception& e) {
      if (is_cancellation(std::current_exception())) throw;
      log->error("Error reading from {}: {}", pty ? "PTY fd" : stream, log_text(e));
    }
  }
  if (pty)
    log->debug("PTY fd stream for block {} finished", run->block_id);
  else
    log->debug("Stream {} for block {} finished", stream, run->block_id);
}

Task<> wait_for_exit(std::shared_ptr<Run> run) {
  try {
    int code = co_await platform::async_wait_exit(run->pid);
    run->return_code = code;
    logger()->info("Process completed with return code {}", code);
  } catch (const std::exception& e) {
    if (is_cancellation(std::current_exception())) throw;
    run->wait_error = e.what();
  }
  // Reaped, or not ours to wait for any more: never signal that pid again.
  run->reaped = true;
  run->exited.set();
  run->cancel_reads();
}

// True once the child has ended and nothing it started runs any more (its group, its session,
// and what left them), false when `limit` passed.
Task<bool> tree_ended(Run& run, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  if (!co_await run.exited.wait_for(limit)) co_return false;
  while (run.tree->alive()) {
    auto now = Clock::now();
    if (now >= deadline) co_return false;
    co_await sleep_for(std::min<Clock::duration>(20ms, deadline - now));
  }
  co_return true;
}

constexpr int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGKILL};

// Stops a run: SIGINT, then SIGTERM, then SIGKILL to its whole process tree, each step waiting
// for the tree to end. Something the child left behind counts, in its group or out of it, so
// that nothing of an interrupted block keeps running.
Task<> interrupt_run(std::shared_ptr<Run> run) {
  if (!run->registered) co_return;
  if (run->interrupting) {
    co_await run->interrupted.wait();
    co_return;
  }
  run->interrupting = true;
  struct Done {
    Run& run;
    ~Done() {
      unregister(run);
      run.interrupted.set();
    }
  } done{*run};
  const auto& log = logger();
  log->info("Interrupting process for block {}", run->block_id);
  Run& r = *run;
  co_await platform::stop_tree(
      *r.tree, INTERRUPT_SIGNALS,
      {.ended = [&r](Clock::duration limit) { return tree_ended(r, limit); },
       .wait = r.options.escalation_wait,
       .before_signal =
           [&log](int sig) {
             if (sig == SIGTERM) log->warn("Process did not respond to interrupt, terminating");
             if (sig == SIGKILL) log->warn("Process did not respond to terminate, killing");
           },
       .repeat_last = 100ms});
}

Task<> handle_timeout(std::shared_ptr<Run> run) {
  logger()->debug("Timeout task started with timeout of {} seconds for block {}",
                  as_text(run->timeout), run->block_id);
  co_await sleep_for(seconds(run->timeout));
  if (run->registered && !run->exited.is_set()) {
    logger()->info("Process timed out for block {}", run->block_id);
    run->timing_out = true;
    try {
      co_await interrupt_run(run);
      co_await send_message(*run,
                            "Execution timed out after " + as_text(run->timeout) + " seconds");
    } catch (const std::exception& e) {
      if (is_cancellation(std::current_exception())) throw;
      logger()->error("Error handling timeout: {}", log_text(e));
    }
    run->timeout_notice_sent.set();
  }
  // Done: wait until the rest of the run ends and cancels this task.
  for (;;) co_await sleep_for(24h);
}

// The readers and the waiter, then the end of the block.
Task<> run_block(std::shared_ptr<Run> run) {
  using namespace asio::experimental::awaitable_operators;
  if (run->terminal)
    co_await (read_stream(run, *run->master, true, "pty") && wait_for_exit(run));
  else
    co_await (read_stream(run, *run->out, false, "stdout") &&
              read_stream(run, *run->err, false, "stderr") && wait_for_exit(run));
  // A block that ended on its own may have started something on purpose (a server, a daemon):
  // that is left running.
  if (!run->interrupting) run->tree->release();
  // The time-out notice goes before the done message.
  if (run->timing_out) co_await run->timeout_notice_sent.wait();
  std::exception_ptr failure;
  try {
    if (!run->wait_error.empty()) throw Error(run->wait_error);
    auto it = run->output->find(run->block_id);
    if (it == run->output->end() || !it->second.any)
      co_await send_message(*run, "Finished with no output");
    co_await run->client->send_response(shell_block_done_result_msg(
        run->todo_id, run->request_id, run->block_id, "execute", *run->return_code));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure)) std::rethrow_exception(failure);
    logger()->error("Error waiting for process: {}", failure_text(failure));
    try {
      co_await run->client->send_response(shell_block_done_result_msg(
          run->todo_id, run->request_id, run->block_id, "execute", run->return_code.value_or(-1)));
    } catch (const std::exception&) {
      if (is_cancellation(std::current_exception())) throw;
    }
  }
  unregister(*run);
}

Task<> supervise(std::shared_ptr<Run> run) {
  using namespace asio::experimental::awaitable_operators;
  struct Cleanup {
    std::shared_ptr<Run> run;
    ~Cleanup() {
      unregister(*run);
      run->close_streams();
      remove_file(std::exchange(run->script, {}));
      forget(*run);
      if (std::exchange(run->holds_slot, false)) end_turn(run->client);
      run->finished.set();
    }
  } cleanup{run};
  try {
    co_await (run_block(run) || handle_timeout(run));
  } catch (const std::exception&) {
    // Cancelled by the owner: leave nothing of the block running.
    if (!run->reaped) run->kill_tree();
    throw;
  }
}

}  // namespace

ShellProcess::ShellProcess(ShellOptions options)
    : options_(std::move(options)), output_buffer_(std::make_shared<OutputBuffer>()) {}

Task<> ShellProcess::execute_block(std::string block_id, std::string content, EdgeSession& client,
                                   Json todo_id, Json request_id, Json timeout,
                                   std::string root_path) {
  const auto& log = logger();
  log->info("Executing shell block {} with content: {}...", block_id, utf8_prefix(content, 50));
  (*output_buffer_)[block_id] = OutputEntry{};
  const std::uint64_t sequence = ++registry().requests;
  StartingMark starting(block_id);
  // The turn this block holds until its run takes it over.
  struct Turn {
    const EdgeSession* client = nullptr;
    ~Turn() {
      if (client) end_turn(client);
    }
  } turn;
  platform::Child child;
  std::string script;
  std::exception_ptr failure;
  try {
    if (!timeout.is_number()) throw Error("Time limit is not a number: " + py_repr(timeout));
    co_await take_turn(&client, content.size(), options_);
    turn.client = &client;
    log->info("root_path: {}", root_path);
    std::optional<std::string> cwd;
    if (!root_path.empty()) {
      std::string dir = expand_user(root_path);
      std::error_code ec;
      if (fs::is_directory(dir, ec)) {
        cwd = dir;
        log->info("Using working directory: {}", dir);
      } else {
        log->warn("Invalid root_path provided: {}, using current directory", root_path);
      }
    }
    // Blocks that use sudo run wholly in the terminal, with sudo reading its password from it.
    const bool terminal = content.find("sudo") != std::string::npos;
    if (terminal) {
      content = "sudo() { command sudo -S \"$@\"; };\n" + content;
      log->debug("Wrapped sudo to always use use -S for stdin password input");
    }
    // Starting a shell takes milliseconds: off the loop, so requests behind a burst of blocks
    // are not held up.
    // (Captures by reference: GCC 12 mishandles a lambda's own copies in a co_await.)
    Started started = co_await run_blocking(
        [&] { return start_shell(options_, std::move(content), std::move(cwd), terminal); });
    child = std::move(started.child);
    script = std::move(started.script);

    auto ex = co_await asio::this_coro::executor;
    auto run = std::make_shared<Run>();
    run->block_id = block_id;
    run->sequence = sequence;
    run->todo_id = todo_id;
    run->request_id = request_id;
    run->timeout = timeout;
    run->client = &client;
    run->output = output_buffer_;
    run->options = options_;
    run->pid = std::exchange(child.pid, -1);  // the run owns the child now
    run->tree = std::make_unique<platform::ProcessTree>(run->pid);
    run->script = std::exchange(script, {});
    run->holds_slot = std::exchange(turn.client, nullptr) != nullptr;
    run->terminal = terminal;
    run->master.emplace(ex, child.pty_master.release());
    if (!terminal) {
      run->out.emplace(ex, child.out.release());
      run->err.emplace(ex, child.err.release());
    }
    register_run(run);
    asio::co_spawn(ex, supervise(run),
                   asio::bind_cancellation_slot(run->stop.slot(), [](std::exception_ptr ep) {
                     if (ep && !is_cancellation(ep))
                       logger()->error("Shell block task failed: {}", failure_log_text(ep));
                   }));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (child.pid > 0) {
    platform::signal_group(child.pid, SIGKILL);
    platform::reap_in_background(child.pid);
  }
  remove_file(script);
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  log->error("Error creating process: {}", failure_log_text(failure));
  std::string message = "Error creating process: " + failure_error_text(failure);
  (*output_buffer_)[block_id].text = message;
  // Failing to send this must not reach the caller either.
  try {
    co_await client.send_response(
        shell_block_message_result_msg(todo_id, block_id, message, request_id));
  } catch (const std::exception& e) {
    if (is_cancellation(std::current_exception())) throw;
    log->error("Error creating process: {}", log_text(e));
  }
}

Task<bool> ShellProcess::send_input(std::string block_id, std::string input_text) {
  const auto& log = logger();
  log->info("Sending input to block {}", block_id);
  // Input for a block that is still waiting for its turn or starting goes to it once it runs.
  if (!registered_run(block_id))
    if (auto pending = pending_start(block_id)) co_await pending->wait();
  if (!registered_run(block_id)) {
    log->warn("Process not found for block {}", block_id);
    co_return false;
  }
  std::exception_ptr failure;
  try {
    auto run = stdin_writer(block_id);
    if (!run || run->stdin_closed || !run->master || !run->master->is_open()) {
      log->warn("Process stdin writer is closed or not available for block {}", block_id);
      co_return false;
    }
    if (!ends_with(input_text, "\n")) input_text += "\n";
    {
      // Lines of concurrent requests must not interleave.
      auto guard = co_await run->input_lock.lock();
      co_await asio::async_write(*run->master, asio::buffer(input_text), asio::use_awaitable);
    }
    co_await sleep_for(100ms);
    co_return true;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (is_cancellation(failure)) {
    const bool cancelled = co_await cancel_requested();
    if (cancelled) std::rethrow_exception(failure);
  }
  log->error("Error sending input to process: {}", failure_text(failure));
  co_return false;
}

Task<> ShellProcess::interrupt_block(std::string block_id) {
  auto run = registered_run(block_id);
  if (!run) co_return;
  co_await interrupt_run(run);
}

std::optional<std::string> ShellProcess::output(const std::string& block_id) const {
  auto it = output_buffer_->find(block_id);
  if (it == output_buffer_->end()) return std::nullopt;
  return it->second.text;
}

std::optional<std::string> ShellProcess::take_output(const std::string& block_id) {
  auto it = output_buffer_->find(block_id);
  if (it == output_buffer_->end()) return std::nullopt;
  std::string text = std::move(it->second.text);
  output_buffer_->erase(it);
  return text;
}

bool ShellProcess::is_registered(const std::string& block_id) {
  return registered_run(block_id) != nullptr;
}

void ShellProcess::reset_registry() { registry().reset(); }

Task<> ShellProcess::wait_finished(std::string block_id) {
  std::vector<std::shared_ptr<Run>> runs;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& w : r.live)
      if (auto run = w.lock(); run && run->block_id == block_id) runs.push_back(std::move(run));
  }
  for (auto& run : runs) co_await run->finished.wait();
}

Task<> ShellProcess::stop_all(EdgeSession& client) {
  std::vector<std::shared_ptr<Run>> runs;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto& w : r.live)
      if (auto run = w.lock(); run && run->client == &client) runs.push_back(std::move(run));
  }
  auto ex = co_await asio::this_coro::executor;
  for (auto& run : runs) spawn_detached(ex, interrupt_run(run));
  for (auto& run : runs) {
    const auto& o = run->options;
    // Both the run's tasks and its stop: what it left behind may outlive the child.
    const auto limit = 3 * o.escalation_wait + o.drain_limit + 5s;
    if (co_await run->finished.wait_for(limit) &&
        (!run->interrupting || co_await run->interrupted.wait_for(limit)))
      continue;
    // The session no longer takes messages, or something else holds the run up: cancel it.
    run->stop.emit(asio::cancellation_type::terminal);
    co_await run->finished.wait_for(5s);
  }
}

}  // namespace corvane
