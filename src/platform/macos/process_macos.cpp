// macOS: descriptors closed by the spawn flag, the child's end awaited on a thread; no process
// table, so a process tree is its group.

#include <signal.h>

#include <cerrno>

#include "platform/posix/process_internal.hpp"
#include "platform/process.hpp"

namespace corvane::platform {

namespace detail {

void close_other_fds_in_child(posix_spawn_file_actions_t* actions, short& flags) {
  // Every descriptor not named by a file action is closed on exec; the standard streams are
  // named here so that inherited ones stay.
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addinherit_np(actions, fd);
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
}

}  // namespace detail

Task<int> async_wait_exit(int pid) { co_return co_await detail::wait_exit_on_thread(pid); }

namespace detail {

// No process table here: a tree is its process group.
std::optional<std::vector<ProcessEntry>> read_process_table() { return std::nullopt; }
std::optional<ProcessEntry> read_process(int) { return std::nullopt; }
std::uint64_t ticks_since_boot() { return 0; }
void signal_process(const ProcessKey&, int) {}
bool set_child_subreaper() { return false; }

}  // namespace detail

bool group_alive(int pgid) {
  if (pgid <= 0) return false;
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

}  // namespace corvane::platform
