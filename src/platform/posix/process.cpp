#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/error.hpp"
#include "platform/posix/process_internal.hpp"

extern char** environ;

namespace corvane::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Descriptors below 3 would be overwritten by the child's own dup2 steps when the parent runs
// with a standard stream closed; move them out of the way.
void keep_above_stdio(UniqueFd& fd) {
  if (fd.get() >= 3) return;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw Error("Cannot duplicate a descriptor: " + os_error(errno));
  fd.reset(moved);
}

void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

struct Pipe {
  UniqueFd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) throw Error("Cannot create a pipe: " + os_error(errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  set_cloexec(p.read.get());
  set_cloexec(p.write.get());
  keep_above_stdio(p.read);
  keep_above_stdio(p.write);
  return p;
}

std::string env_value(const std::optional<std::vector<std::string>>& env, const char* name) {
  if (!env) {
    const char* v = std::getenv(name);
    return v ? v : "";
  }
  std::string prefix = std::string(name) + "=";
  for (const auto& kv : *env)
    if (kv.compare(0, prefix.size(), prefix) == 0) return kv.substr(prefix.size());
  return "";
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to execute: argv[0] itself when it names a path, else its first match in PATH
// (the child's PATH when an environment is given), so a missing command is reported by name.
std::string resolve_program(const SpawnOptions& o) {
  const std::string& name = o.argv.front();
  if (name.find('/') != std::string::npos) return name;
  std::string path = env_value(o.env, "PATH");
  if (path.empty()) path = DEFAULT_SEARCH_PATH;
  if (auto found = find_in_path(name, path)) return *found;
  throw Error(fmt::format("Command '{}' not found in PATH ({})", name, path));
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&a_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&a_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a_); }
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

}  // namespace

std::optional<std::string> find_in_path(const std::string& name, const std::string& search_path) {
  const std::string path = search_path.empty() ? DEFAULT_SEARCH_PATH : search_path;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {
std::atomic<SpawnGate> spawn_gate{nullptr};
}  // namespace

void set_spawn_gate(SpawnGate gate) { spawn_gate.store(gate); }

Child spawn(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv.front().empty()) throw Error("No command to start");
  if (SpawnGate gate = spawn_gate.load()) gate(o);
  const std::string program = resolve_program(o);
  if (o.cwd) {
    struct stat st {};
    if (::stat(o.cwd->c_str(), &st) != 0)
      throw Error(fmt::format("Cannot use working directory '{}': {}", *o.cwd, os_error(errno)));
    if (!S_ISDIR(st.st_mode))
      throw Error(fmt::format("Cannot use working directory '{}': Not a directory", *o.cwd));
  }

  Child child;
  UniqueFd pty_slave;
  const bool wants_pty = o.in == Stdio::pty || o.out == Stdio::pty || o.err == Stdio::pty;
  if (wants_pty) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw Error("Cannot open a pseudo-terminal: " + os_error(errno));
    child.pty_master.reset(master);
    pty_slave.reset(slave);
    set_cloexec(master);
    set_cloexec(slave);
    keep_above_stdio(child.pty_master);
    keep_above_stdio(pty_slave);
  }

  SpawnActions actions;
  // Child-side ends stay alive here until the child has been started.
  std::vector<UniqueFd> child_ends;
  auto plan = [&](Stdio how, int target, bool child_reads) {
    switch (how) {
      case Stdio::inherit:
        return;
      case Stdio::null:
        posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null",
                                         child_reads ? O_RDONLY : O_WRONLY, 0);
        return;
      case Stdio::pty:
        posix_spawn_file_actions_adddup2(actions.get(), pty_slave.get(), target);
        return;
      case Stdio::pipe: {
        Pipe p = make_pipe();
        UniqueFd& ours = target == 0 ? child.in : target == 1 ? child.out : child.err;
        if (child_reads) {
          posix_spawn_file_actions_adddup2(actions.get(), p.read.get(), target);
          ours = std::move(p.write);
          child_ends.push_back(std::move(p.read));
        } else {
          posix_spawn_file_actions_adddup2(actions.get(), p.write.get(), target);
          ours = std::move(p.read);
          child_ends.push_back(std::move(p.write));
        }
        return;
      }
    }
  };
  plan(o.in, 0, true);
  plan(o.out, 1, false);
  plan(o.err, 2, false);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), o.cwd->c_str());

  SpawnAttr attr;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (o.new_session) flags |= POSIX_SPAWN_SETSID;
  detail::close_other_fds_in_child(actions.get(), flags);
  posix_spawnattr_setflags(attr.get(), flags);
  // Dispositions that we may ignore (SIGPIPE above all) must not reach the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2,
                  SIGTSTP, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(attr.get(), &no_mask);

  std::vector<char*> argv;
  argv.reserve(o.argv.size() + 1);
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (o.env) {
    envp.reserve(o.env->size() + 1);
    for (const auto& kv : *o.env) envp.push_back(const_cast<char*>(kv.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  detail::note_spawning();
  int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(),
                         o.env ? envp.data() : environ);
  detail::note_spawned(rc == 0 ? pid : -1);
  if (rc != 0) throw Error(fmt::format("Cannot start '{}': {}", program, os_error(rc)));
  child.pid = pid;
  return child;  // the child-side ends and the terminal's secondary side close here
}

void signal_group(int pgid, int sig) {
  if (pgid <= 0) return;
  ::kill(-pgid, sig);  // ESRCH (the group has gone) and EPERM are both nothing to act on
}

int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

void reap_in_background(int pid) {
  if (pid <= 0) return;
  std::thread([pid] {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) detail::note_reaped(pid);
  }).detach();
}

namespace detail {

Task<int> wait_exit_on_thread(int pid) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, int)>(
      [pid, ex](auto handler) {
        auto work = asio::make_work_guard(ex);
        std::thread([pid, h = std::move(handler), work = std::move(work)]() mutable {
          int status = 0;
          pid_t r;
          do {
            r = ::waitpid(pid, &status, 0);
          } while (r < 0 && errno == EINTR);
          std::exception_ptr failure;
          if (r != pid)
            failure = std::make_exception_ptr(
                Error(fmt::format("Cannot wait for process {}: {}", pid, os_error(errno))));
          int code = r == pid ? exit_code_of(status) : -1;
          if (r == pid) note_reaped(pid);
          auto hex = asio::get_associated_executor(h, work.get_executor());
          asio::post(hex,
                     [h = std::move(h), failure, code]() mutable { std::move(h)(failure, code); });
        }).detach();
      },
      asio::use_awaitable);
}

}  // namespace detail

}  // namespace corvane::platform
