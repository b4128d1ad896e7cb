#pragma once
// Callbacks that may be plain or asynchronous: `invoke_callback` calls a plain one at once and
// starts an asynchronous one as a task on the caller's loop without waiting for it.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/loop.hpp"

namespace corvane {

template <typename Arg>
using Callback = std::variant<std::monostate, std::function<void(Arg)>, std::function<Task<>(Arg)>>;

// Runs on the loop of the calling thread; an asynchronous callback needs one (throws `Error`
// otherwise). Failures of a started task are logged, never raised here.
template <typename Arg>
void invoke_callback(const Callback<Arg>& callback, Arg arg) {
  if (const auto* plain = std::get_if<std::function<void(Arg)>>(&callback)) {
    if (*plain) (*plain)(std::move(arg));
    return;
  }
  if (const auto* async = std::get_if<std::function<Task<>(Arg)>>(&callback)) {
    if (!*async) return;
    auto ex = current_executor();
    if (!ex) throw Error("No running event loop for an asynchronous callback");
    // The task owns a copy of the callable: the caller's may be gone before the task ends.
    // It starts once the caller has returned to the loop, never inside the caller.
    spawn_detached(*ex, [](std::function<Task<>(Arg)> f, Arg a) -> Task<> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await f(std::move(a));
    }(*async, std::move(arg)));
  }
}

}  // namespace corvane
