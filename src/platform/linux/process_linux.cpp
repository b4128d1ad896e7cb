// Linux: wait for a child through its pidfd on the loop itself; find live group members in /proc.

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.hpp"
#include "platform/posix/process_internal.hpp"
#include "platform/process.hpp"

namespace corvane::platform {

namespace detail {

void close_other_fds_in_child(posix_spawn_file_actions_t* actions, short& /*flags*/) {
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace detail

Task<int> async_wait_exit(int pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  int fd = -1;
#endif
  if (fd < 0) {
    // Kernels before 5.3 have no pidfd.
    if (errno == ENOSYS) co_return co_await detail::wait_exit_on_thread(pid);
    throw Error(fmt::format("Cannot wait for process {}: {}", pid, std::strerror(errno)));
  }
  asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, fd);
  for (;;) {
    // A pidfd turns readable once the process has ended.
    co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) co_return exit_code_of(status);
    if (r < 0 && errno != EINTR)
      throw Error(fmt::format("Cannot wait for process {}: {}", pid, std::strerror(errno)));
  }
}

bool group_alive(int pgid) {
  if (pgid <= 0) return false;
  if (::kill(-pgid, 0) != 0) return errno == EPERM;
  // The group still has members, but ended ones that nobody has reaped yet count too: look for
  // one that is not a zombie.
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool alive = false;
  char path[300];
  char buf[512];
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    FILE* f = std::fopen(path, "re");
    if (!f) continue;
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so parse after its last ')'.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(proc);
  return alive;
}

}  // namespace corvane::platform
