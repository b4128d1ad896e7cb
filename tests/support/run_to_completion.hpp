#pragma once
// Runs one coroutine to its end on a loop of the calling thread: the one way tests drive a task
// and read its result.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/loop.hpp"

namespace corvane::testing {

// What `run_to_completion` throws when the task has not ended in time.
struct TaskTimedOut : std::runtime_error {
  TaskTimedOut() : std::runtime_error("the task did not end in time") {}
};

// Runs `io` on this thread (announced as its loop) until `task` ends, then answers the task's
// value or rethrows its failure. Other work of `io` runs meanwhile and what is left stays queued.
// Throws `TaskTimedOut` when `limit` passes first: a hung task fails its test instead of hanging
// the run.
template <typename T>
T run_to_completion(asio::io_context& io, Task<T> task,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  // Shared with the completion handler: after a timeout the task may still end on a later run.
  struct Outcome {
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  };
  auto outcome = std::make_shared<Outcome>();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e) {
      outcome->failure = e;
      outcome->done = true;
    });
  } else {
    asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr e, T value) {
      outcome->failure = e;
      if (!e) outcome->value.emplace(std::move(value));
      outcome->done = true;
    });
  }
  LoopScope scope(io.get_executor());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!outcome->done) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw TaskTimedOut();
    if (io.stopped()) io.restart();
    // Nothing queued here while the task waits on another thread: do not spin.
    if (io.run_one_for(std::min<std::chrono::steady_clock::duration>(
            deadline - now, std::chrono::milliseconds(100))) == 0 &&
        io.stopped())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (outcome->failure) std::rethrow_exception(outcome->failure);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

// The same on a loop of its own. Before the loop goes, the work the task left on it runs out
// (bounded): a worker still to hand a result back must not find the loop destroyed.
template <typename T>
T run_to_completion(Task<T> task,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  asio::io_context io;
  struct Drain {
    asio::io_context& io;
    ~Drain() {
      LoopScope scope(io.get_executor());
      io.restart();
      io.run_for(std::chrono::seconds(10));
    }
  } drain{io};
  return run_to_completion(io, std::move(task), limit);
}

}  // namespace corvane::testing
