#pragma once
// The program's I/O loop for the unit tests: a thread runs it for the life of the test program,
// and a test starts a coroutine on it and waits for its end on the test's own thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/loop.h"

namespace kelva::loopkit {

// The loop runs from the first use on.
inline void running() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread([] { ioLoop::runHere(); }).detach(); });
}

// Starts `co` on the loop; its result (or what it threw) comes through the future.
template <class T>
std::future<T> start(boost::asio::awaitable<T> co) {
  running();
  return boost::asio::co_spawn(ioLoop::context(), std::move(co), boost::asio::use_future);
}

// Runs `co` on the loop to its end and gives its result.
template <class T>
T run(boost::asio::awaitable<T> co) {
  return start(std::move(co)).get();
}

// Runs `fn` on the loop and gives its result, for the steps of a test that are not coroutines.
template <class F>
auto call(F fn) -> std::invoke_result_t<F> {
  running();
  using R = std::invoke_result_t<F>;
  std::packaged_task<R()> task(std::move(fn));
  auto result = task.get_future();
  boost::asio::post(ioLoop::context(), [&task] { task(); });
  return result.get();
}

}  // namespace kelva::loopkit
