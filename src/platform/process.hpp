#pragma once
// Child processes: start with pipes or a pseudo-terminal in a session of their own, signal their
// process group, and wait for their end without blocking the loop.
// The POSIX implementation is in posix/, the way of waiting in linux/ (pidfd) or macos/
// (a waiting thread). Free functions; safe from any thread except `async_wait_exit`, which runs
// on the loop of the coroutine that awaits it.

#include <optional>
#include <string>
#include <vector>

#include "core/loop.hpp"

namespace corvane::platform {

// A file descriptor that closes itself. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Stdio { inherit, pipe, pty, null };

struct SpawnOptions {
  std::vector<std::string> argv;                // argv[0] is searched in PATH when it has no '/'
  std::optional<std::string> cwd;               // nullopt: ours
  std::optional<std::vector<std::string>> env;  // "K=V"; nullopt: ours
  bool new_session = true;  // setsid(): own session and process group (pgid == pid)
  // pty: the streams that ask for it share one pseudo-terminal (default line settings); the
  // child does not get it as controlling terminal.
  Stdio in = Stdio::pipe, out = Stdio::pipe, err = Stdio::pipe;
};

struct Child {
  int pid = -1;
  UniqueFd in;          // write end of the child's standard input pipe
  UniqueFd out, err;    // read ends of its output pipes
  UniqueFd pty_master;  // primary side of the pseudo-terminal, when a stream asked for one
};

// Searched for a command when PATH is unset or empty.
inline constexpr const char* DEFAULT_SEARCH_PATH = "/usr/local/bin:/usr/bin:/bin";

// The first executable regular file called `name` in the ":"-separated folders of `search_path`
// (an empty entry is the current folder; an empty value means DEFAULT_SEARCH_PATH); nullopt when
// there is none. `name` holds no "/". Reads the file system: blocking, but only briefly.
std::optional<std::string> find_in_path(const std::string& name, const std::string& search_path);

// Starts a child. Every descriptor of ours except the three given stays closed in the child,
// and signal dispositions are reset to their defaults. Throws corvane::Error naming the command
// and the OS error (a missing command: "Command 'x' not found in PATH (...)").
// The returned descriptors are close-on-exec.
Child spawn(const SpawnOptions& options);

// Asked before every `spawn`; it may throw corvane::Error to refuse the start. For a harness
// that drives the product with hostile input and must start nothing (a fuzzer); set once,
// before anything may start. Null (the default) allows every start.
using SpawnGate = void (*)(const SpawnOptions& options);
void set_spawn_gate(SpawnGate gate);

// kill(-pgid, sig); a group that no longer exists is ignored.
void signal_group(int pgid, int sig);

// Whether a process of the group is still running (members that have ended but are not yet
// reaped do not count).
bool group_alive(int pgid);

// The exit code of a wait status: the exit status, or the negated signal number.
int exit_code_of(int wait_status);

// Completes when the child has ended, reaps it and returns its exit code (signals negated:
// -2, -15, -9). Never blocks the loop. Only one waiter per child.
Task<int> async_wait_exit(int pid);

// Reaps the child once it has ended, on a thread of its own: for a child whose owner cannot wait
// for it any more (its loop is going away).
void reap_in_background(int pid);

}  // namespace corvane::platform
