#pragma once
// Coroutines on the process's one I/O loop (Asio's awaitable): starting one, a step with a
// deadline, waking a coroutine that waits for a change, and handing work that truly blocks to the
// small pool and awaiting its end. For the translation units that run conversations; every other
// header stays free of these includes.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/loop.h"
#include "platform/pool.h"

// gcc 12 inlines the allocation of some coroutine frames (Asio's recycling allocator) but not
// their release, and then takes the pair for mismatched: a false warning, off in every
// translation unit that runs conversations.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace kelva {

namespace asio = boost::asio;
using asio::awaitable;
// What an operation gives a coroutine: its error code and values as a tuple, never a throw.
inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// Starts `co` on the loop; returns at once. What escapes it is logged, prefixed by `what`.
void spawn(awaitable<void> co, std::string what);

namespace detail {
template <class Signature>
struct opTuple;
template <class... Args>
struct opTuple<void(Args...)> {
  using type = std::tuple<std::decay_t<Args>...>;
};
// The operation's own part of a parallel group's result: all but the completion order in front
// and the timer's error code behind.
template <class R, class All, std::size_t... I>
R opPart(All&& all, std::index_sequence<I...>) {
  return R(std::get<I + 1>(std::move(all))...);
}
// Whether an operation ended because it was cancelled (a socket's or timer's operation_aborted,
// a channel's channel_cancelled).
bool cancelled(const boost::system::error_code& ec);
}  // namespace detail

// What an operation made with asio::deferred completes with, as a tuple: (error_code, size_t)
// for a socket's receive.
template <class Op>
using opResult = typename detail::opTuple<asio::completion_signature_of_t<Op>>::type;

// `op` (an operation made with asio::deferred, whose completion begins with an error code),
// unless `deadline` comes first: the operation is then cancelled, and the result is nothing. An
// operation that was complete before its cancellation took effect gives its result: nothing that
// arrived at the deadline is lost. The operation must take Asio's per-operation cancellation
// (sockets, timers and channels do).
template <class Op>
awaitable<std::optional<opResult<Op>>> untilDeadline(Op op, ioLoop::clock::time_point deadline) {
  using R = opResult<Op>;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto group = asio::experimental::make_parallel_group(std::move(op), timer.async_wait(asio::deferred));
  auto all = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  R r = detail::opPart<R>(std::move(all), std::make_index_sequence<std::tuple_size_v<R>>{});
  if (std::get<0>(all)[0] == 1 && detail::cancelled(std::get<0>(r))) co_return std::nullopt;
  co_return r;
}

// Waits `d` on the loop.
awaitable<void> sleepFor(ioLoop::clock::duration d);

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
// Runs `job` on the pool and resumes the coroutine on the loop once it is over; what it threw is
// thrown here.
awaitable<void> awaitJob(std::function<void()> job);
}  // namespace detail

// Work that truly blocks (a file written, a process started), on the small pool; the coroutine
// resumes on the loop with its result.
template <class F>
awaitable<std::invoke_result_t<F>> offLoop(F fn) {
  using R = std::invoke_result_t<F>;
  // The job is made before the co_await: gcc 12 mishandles temporaries in a co_await's operand.
  if constexpr (std::is_void_v<R>) {
    std::function<void()> job(std::move(fn));
    co_await detail::awaitJob(std::move(job));
  } else {
    std::optional<R> out;
    std::function<void()> job([&out, f = std::move(fn)]() mutable { out.emplace(f()); });
    co_await detail::awaitJob(std::move(job));
    co_return std::move(*out);
  }
}

}  // namespace kelva
