#pragma once
// Running work on another executor and resuming the caller on its own.
//
// Asio 1.81's `co_spawn(ex, task, use_awaitable)` forwards the caller's cancellation into the
// child; when the child has already produced its result at that moment, the child's own entry
// point throws on the thread that runs it, which ends the process. Here the child is spawned
// without the caller's cancellation: work that started runs to its end (a walk, a save, a
// join), and the cancelled caller throws at its next wait instead.

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/loop.hpp"

namespace corvane {

// Runs the coroutine `task` on `ex`; the caller resumes on its own executor with the result
// or the exception.
namespace detail {
template <typename T>
struct CompletionOf {
  using type = void(std::exception_ptr, T);
};
template <>
struct CompletionOf<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

template <typename T>
Task<T> await_on(Executor ex, Task<T> task) {
  using Signature = typename detail::CompletionOf<T>::type;
  auto initiate = [ex](auto handler, Task<T> child) mutable {
    // Keeps the caller's loop alive until the result is back.
    Executor home = asio::prefer(asio::get_associated_executor(handler, ex),
                                 asio::execution::outstanding_work.tracked);
    asio::co_spawn(
        ex, std::move(child),
        [handler = std::move(handler), home](std::exception_ptr e, auto... result) mutable {
          asio::dispatch(home, [handler = std::move(handler), e,
                                result = std::make_tuple(std::move(result)...)]() mutable {
            std::apply([&](auto&&... r) { std::move(handler)(e, std::move(r)...); },
                       std::move(result));
          });
        });
  };
  // Not a coroutine itself: GCC 12 destroys temporaries of a co_await expression twice.
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      std::move(initiate), asio::use_awaitable, std::move(task));
}

// Runs the callable `f` on `ex` (a worker pool, usually); the same resumption as `await_on`.
template <typename F>
auto run_on(Executor ex, F f) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto job = [](F f) -> Task<R> { co_return f(); };
  return await_on<R>(std::move(ex), job(std::move(f)));
}

}  // namespace corvane
