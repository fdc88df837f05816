#include "platform/co.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/channel_error.hpp>

#include "platform/log.h"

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

bool cancelled(const boost::system::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled;
}

awaitable<void> awaitJob(std::function<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [ex](auto handler, std::function<void()> work) {
        // The handler is taken once, on the loop, after the work is over.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        runOnPool([h, ex, work = std::move(work)] {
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

awaitable<void> sleepFor(ioLoop::clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asTuple);
}

}  // namespace kelva
