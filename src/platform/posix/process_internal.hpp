#pragma once
// The parts of process handling that differ between Linux and macOS, implemented in linux/ and
// macos/ and used by posix/process.cpp.

#include <spawn.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/loop.hpp"
#include "platform/process_tree.hpp"

namespace corvane::platform::detail {

// Arranges that the child keeps no descriptor but 0, 1 and 2. Called after the dup2 actions;
// may add spawn flags to `flags`.
void close_other_fds_in_child(posix_spawn_file_actions_t* actions, short& flags);

// Waits for the child's end on a thread of its own and resumes the caller on its loop.
// Not cancellable: the thread waits until the child has ended.
Task<int> wait_exit_on_thread(int pid);

// The whole process table, or nullopt where it cannot be read.
std::optional<std::vector<ProcessEntry>> read_process_table();
std::optional<ProcessEntry> read_process(int pid);
// Now, on the clock of `ProcessEntry::start`.
std::uint64_t ticks_since_boot();
// Signals the process `key` names if it still runs; never a process that took its id since.
void signal_process(const ProcessKey& key, int sig);
bool set_child_subreaper();

}  // namespace corvane::platform::detail
