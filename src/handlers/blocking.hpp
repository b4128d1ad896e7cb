#pragma once
// Blocking file work (office documents, file writes) runs on core's blocking worker pool, so
// the edge's loop stays responsive; the awaiting coroutine resumes on its own
// loop with the result or the exception. Work that has started always runs to its end (a save
// is never cut off halfway). Included only by handler sources.

#include <type_traits>
#include <utility>

#include "core/loop.hpp"
#include "core/run_on.hpp"
#include "core/worker_pools.hpp"

namespace corvane {

template <typename F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  return run_on(worker_executor(WorkerPool::blocking), std::move(f));
}

}  // namespace corvane
