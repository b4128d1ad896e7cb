#pragma once
// The worker threads of the process: blocking work (file I/O, folder walks, hashing, stack
// traces) runs there so that no loop waits for it. One owner for every pool, with one lifetime
// rule: a pool starts on first use, and `join_worker_pools` is the one point that ends them all
// (at the end of a program's main, and between tests); a pool used after that starts anew.
// Never ended by a static destructor, which would join a thread too late to report anything.
// Thread-safe.

#include <chrono>
#include <cstddef>

#include "core/loop.hpp"

namespace corvane {

enum class WorkerPool {
  blocking,     // handler file work: office documents, saves, folder listings
  thread_join,  // joining a thread whose loop is ending (an edge's), which may take seconds
  scan,         // workspace walks: a context request and a sync may walk at once
  sync,         // the sync's own blocking steps around its walks
  hash,         // reading and hashing the files of a sync
  watch_walk,   // the file watcher's walks of newly created folders
  trace_writer  // resolving and writing traced log lines, one at a time to keep their order
};

// The executor of `pool`, starting the pool if it does not run.
Executor worker_executor(WorkerPool pool);

// Ends every pool: queued and running jobs go on to their end for up to `limit`; threads still
// busy after that are left to finish on their own, holding what they use. True when every
// thread ended in time. Not from a worker thread.
bool join_worker_pools(std::chrono::milliseconds limit);

// Threads of `pool` now running (0 when it has not started); for tests.
std::size_t worker_threads(WorkerPool pool);

}  // namespace corvane
