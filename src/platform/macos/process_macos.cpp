// macOS: descriptors closed by the spawn flag, the child's end awaited on a thread.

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

bool group_alive(int pgid) {
  if (pgid <= 0) return false;
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

}  // namespace corvane::platform
