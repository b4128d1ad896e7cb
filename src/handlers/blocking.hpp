#pragma once
// Blocking file work (office documents, file writes) runs on a small process-wide pool of
// worker threads, so the edge's loop stays responsive; the awaiting coroutine resumes on its own
// loop with the result or the exception. Work that has started always runs to its end (a save
// is never cut off halfway). Included only by handler sources.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "core/loop.hpp"

namespace corvane {

// The pool's executor; the pool lives until the process ends.
Executor blocking_executor();

template <typename F>
auto run_blocking(F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Named first: GCC 12 destroys a temporary argument of a co_await'ed call twice, which frees
  // whatever the callable owns twice.
  auto job = [f = std::move(f)]() mutable -> Task<R> { co_return f(); };
  co_return co_await asio::co_spawn(blocking_executor(), std::move(job), asio::use_awaitable);
}

}  // namespace corvane
