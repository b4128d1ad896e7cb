// Linux: wait for a child through its pidfd on the loop itself; the process table from /proc;
// the child subreaper.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
    if (r == pid) {
      detail::note_reaped(pid);
      co_return exit_code_of(status);
    }
    if (r < 0 && errno != EINTR)
      throw Error(fmt::format("Cannot wait for process {}: {}", pid, std::strerror(errno)));
  }
}

bool group_alive(int pgid) {
  if (pgid <= 0) return false;
  if (::kill(-pgid, 0) != 0) return errno == EPERM;
  // The group still has members, but ended ones that nobody has reaped yet count too: look for
  // one that is not a zombie.
  auto table = detail::read_process_table();
  if (!table) return true;
  return std::any_of(table->begin(), table->end(), [pgid](const ProcessEntry& e) {
    return e.pgid == pgid && e.state != 'Z' && e.state != 'X';
  });
}

namespace detail {

namespace {

// "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
// cutime cstime priority nice threads itrealvalue starttime ...": comm may hold anything, so the
// fields are counted from its last ')'.
std::optional<ProcessEntry> parse_stat(int pid, std::string_view text) {
  auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcessEntry e;
  e.pid = pid;
  int field = 3;  // the first after comm
  while (!rest.empty() && field <= 22) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    auto number = [&](auto& out) {
      return std::from_chars(token.data(), token.data() + token.size(), out).ec == std::errc();
    };
    switch (field) {
      case 3:
        if (token.empty()) return std::nullopt;
        e.state = token.front();
        break;
      case 4:
        if (!number(e.ppid)) return std::nullopt;
        break;
      case 5:
        if (!number(e.pgid)) return std::nullopt;
        break;
      case 6:
        if (!number(e.sid)) return std::nullopt;
        break;
      case 22:
        if (!number(e.start)) return std::nullopt;
        return e;
      default:
        break;
    }
    ++field;
  }
  return std::nullopt;
}

std::optional<ProcessEntry> read_stat_at(int dir, const char* name, int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "%s/stat", name);
  int fd = ::openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_stat(pid, std::string_view(buf, static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<std::vector<ProcessEntry>> read_process_table() {
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::vector<ProcessEntry> table;
  table.reserve(512);
  while (dirent* d = ::readdir(proc)) {
    int pid = 0;
    const char* name = d->d_name;
    auto [p, ec] = std::from_chars(name, name + std::strlen(name), pid);
    if (ec != std::errc() || *p != '\0' || pid <= 0) continue;
    // A process that ended between the listing and the read is simply not there.
    if (auto e = read_stat_at(::dirfd(proc), name, pid)) table.push_back(*e);
  }
  ::closedir(proc);
  return table;
}

std::optional<ProcessEntry> read_process(int pid) {
  char name[32];
  std::snprintf(name, sizeof name, "/proc/%d", pid);
  return read_stat_at(AT_FDCWD, name, pid);
}

std::uint64_t ticks_since_boot() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  static const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  return static_cast<std::uint64_t>(ts.tv_sec) * static_cast<std::uint64_t>(hz) +
         static_cast<std::uint64_t>(ts.tv_nsec) / (1'000'000'000 / static_cast<std::uint64_t>(hz));
}

void signal_process(const ProcessKey& key, int sig) {
  if (key.pid <= 0) return;
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  // The pidfd holds the process: once its start time matches, the signal cannot reach another
  // process that took the id meanwhile.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, key.pid, 0));
  if (fd >= 0) {
    auto e = read_process(key.pid);
    if (e && e->start == key.start) ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    ::close(fd);
    return;
  }
  if (errno != ENOSYS) return;  // gone
#endif
  auto e = read_process(key.pid);
  if (e && e->start == key.start) ::kill(key.pid, sig);
}

bool set_child_subreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

}  // namespace detail

}  // namespace corvane::platform
