#pragma once
// The shell block runner: starts a block's command text as a child process, streams its output
// to the service while it runs, feeds it typed input, stops it when its time limit has passed and
// reports its end with the exit code.
//
// The registry of running blocks is process-wide (one owner in shell_process.cpp), so a block
// started by one request can be fed or stopped through another. Each run owns its tasks (readers,
// timer, waiter) on the loop of the session that started it; the registries and the output
// buffers are touched from that loop only. A `ShellProcess` object is cheap; its output buffer
// is shared with the runs it started, so the object may be dropped while they go on.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/loop.hpp"

namespace corvane {

class EdgeSession;

// Blocks of one session that run at once. Each holds a pseudo-terminal and three descriptors
// here, so 64 stay far below the system's terminal pool (4,096 by default) and a 1,024-descriptor
// limit, yet no agent or user runs that many at once. The others wait their turn in arrival
// order: a refused block would be work lost that the agent meant to have done.
inline constexpr std::size_t MAX_RUNNING_BLOCKS = 64;
// Blocks that may wait for a turn, and their content bytes together; past either a block is
// refused at once with an error, so a flood cannot grow memory without bound.
inline constexpr std::size_t MAX_WAITING_BLOCKS = 10'000;
inline constexpr std::size_t MAX_WAITING_BLOCK_BYTES = 64 * 1024 * 1024;
// Content this long or longer cannot be one argument of the shell (Linux caps a single argument
// at 128 KiB); the shell then reads it from a private temporary file.
inline constexpr std::size_t LONGEST_BLOCK_ARGUMENT = 128 * 1024 - 1;

struct ShellOptions {
  std::string shell = "/bin/bash";
  // Each step of stopping a block (after SIGINT, after SIGTERM) waits this long for the block's
  // process group to end.
  std::chrono::milliseconds escalation_wait{1000};
  // Once the child has ended, what it wrote is read to the end of its streams. When something it
  // left behind keeps a stream open, reading stops at the first pause this long, and at the
  // latest `drain_limit` after the end (what was already waiting is always read).
  std::chrono::milliseconds drain_pause{50};
  std::chrono::milliseconds drain_limit{1000};
  // Whether the output buffer keeps the text sent; when false it only notes that output was
  // sent (enough for the "no output" test), so a long block does not grow memory.
  bool keep_output = true;
  // The bounds above (tests lower them).
  std::size_t max_running = MAX_RUNNING_BLOCKS;
  std::size_t max_waiting = MAX_WAITING_BLOCKS;
  std::size_t max_waiting_bytes = MAX_WAITING_BLOCK_BYTES;
  std::size_t longest_argument = LONGEST_BLOCK_ARGUMENT;
};

class ShellProcess {
 public:
  explicit ShellProcess(ShellOptions options = {});

  // Starts the child and its tasks and returns once they are started. Never fails towards its
  // caller: a start failure becomes one block output message, whose text is also the block's
  // output entry (the block is then not registered). `timeout` is in seconds, a JSON
  // number as received (it is printed that way in the time-out notice); it counts from the
  // start. While `max_running` blocks of the session run, the block first waits its turn; the
  // child is started off the loop.
  Task<> execute_block(std::string block_id, std::string content, EdgeSession& client, Json todo_id,
                       Json request_id, Json timeout, std::string root_path = "");

  // Writes one line to the block's standard input; true when written.
  Task<bool> send_input(std::string block_id, std::string input_text);

  // Stops a registered block by escalating signals to its process group (SIGINT, SIGTERM,
  // SIGKILL, `escalation_wait` apart) and unregisters it. Completes after the escalation;
  // never blocks the loop.
  Task<> interrupt_block(std::string block_id);

  // All output text sent so far for a block, or nullopt when this runner has no entry for it.
  std::optional<std::string> output(const std::string& block_id) const;
  // The same, removing the entry.
  std::optional<std::string> take_output(const std::string& block_id);

  // Whether a run of this block id is registered (started and not yet ended or interrupted).
  static bool is_registered(const std::string& block_id);

  // Completes once every run of `block_id` has ended all its tasks: its done message (and a
  // time-out notice) has gone out, or the run was stopped. Call from the loop the runs were
  // started on; a block that is not running completes at once.
  static Task<> wait_finished(std::string block_id);

  // The registry's one reset point, for tests between cases: forgets every block, turn and
  // starting block of every session without stopping them (stop them first; their tasks end
  // with their loop).
  static void reset_registry();

  // Stops every block that runs on `client` and waits until their tasks have ended, so that the
  // session may go away. The session's owner calls it from the session's loop.
  static Task<> stop_all(EdgeSession& client);

  struct OutputEntry {
    std::string text;
    bool any = false;
  };
  using OutputBuffer = std::map<std::string, OutputEntry>;

 private:
  ShellOptions options_;
  std::shared_ptr<OutputBuffer> output_buffer_;
};

}  // namespace corvane
