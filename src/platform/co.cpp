#include "platform/co.h"

#include <boost/asio/async_result.hpp>

#include "platform/log.h"
#include "platform/task.h"

namespace kelva {

void spawn(awaitable<void> co, std::string what) {
  asio::co_spawn(ioLoop::context(), std::move(co), [what = std::move(what)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logLine(what + ": " + x.what());
    } catch (...) {
      logLine(what + ": unknown fault");
    }
  });
}

namespace detail {

awaitable<void> awaitJob(void (*start)(std::function<void()>), std::function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [start, ex](auto handler, std::function<void()> work) {
        // The handler is taken once, on the loop, after the work is over.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start([h, ex, work = std::move(work)] {
          std::exception_ptr thrown;
          try {
            work();
          } catch (...) {
            thrown = std::current_exception();
          }
          asio::post(ex, [h, thrown] { std::move (*h)(thrown); });
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace detail

awaitable<void> onThreadOfItsOwn(std::function<void()> job) {
  co_await detail::awaitJob([](std::function<void()> run) { startDetached(std::move(run)); }, std::move(job));
}

}  // namespace kelva
