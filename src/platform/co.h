#pragma once
// Coroutines on the process's one I/O loop (Asio's awaitable): starting one, a step with a
// deadline, waking a coroutine that waits for a change, and handing work that truly blocks to a
// thread and awaiting its end. For the translation units that run conversations; every other
// header stays free of these includes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/loop.h"
#include "platform/pool.h"

namespace kelva {

namespace asio = boost::asio;
using asio::awaitable;
// What an operation gives a coroutine: its error code and values as a tuple, never a throw.
inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Starts `co` on the loop; returns at once. What escapes it is logged, prefixed by `what`.
void spawn(awaitable<void> co, std::string what);

// `op`, unless `deadline` comes first: then `op` is cancelled (and over) and the result is
// nothing. The operation must take Asio's per-operation cancellation (sockets and timers do).
template <class T>
awaitable<std::optional<T>> untilDeadline(awaitable<T> op, ioLoop::clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto r = co_await (std::move(op) || timer.async_wait(asTuple));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// Coroutines here take their by-value parameters into locals before a lambda captures them by
// reference: gcc 12 can give such a lambda the caller's object instead of the frame's copy.

// A change that coroutines of the loop wait for: each waits in a loop on its own condition,
// `while (!cond) co_await e.wait();`, and whoever changes what the condition reads calls
// notify(). Loop only; waking is never lost, since nothing runs between the test and the wait.
class Event {
 public:
  // The timer never expires: a wait ends only when notify() cancels it.
  Event() : timer_(ioLoop::context(), ioLoop::clock::time_point::max()) {}
  awaitable<void> wait() { co_await timer_.async_wait(asTuple); }
  // Wakes every coroutine waiting now.
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

namespace detail {
// Runs `job` through `start` (which runs it elsewhere) and resumes the coroutine on the loop once
// it is over; what it threw is thrown here.
awaitable<void> awaitJob(void (*start)(std::function<void()>), std::function<void()> job);
}  // namespace detail

// Work that truly blocks (a file written, a process started), on the small pool; the coroutine
// resumes on the loop with its result.
template <class F>
awaitable<std::invoke_result_t<F>> offLoop(F fn) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::awaitJob(&runOnPool, std::function<void()>(std::move(fn)));
  } else {
    std::optional<R> out;
    co_await detail::awaitJob(&runOnPool, [&out, f = std::move(fn)]() mutable { out.emplace(f()); });
    co_return std::move(*out);
  }
}

// The firmware commands that are still blocking code (they talk to devices through the blocking
// socket helper and the telnet session): each on a thread of its own for its length, the
// coroutine resuming on the loop once it is over. The one bridge left between a thread and the
// loop; it goes once those commands are coroutines.
awaitable<void> onThreadOfItsOwn(std::function<void()> job);

}  // namespace kelva
