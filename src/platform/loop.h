#pragma once
// The process's one I/O loop: one io_context, run by one thread for the life of the process. It
// carries every socket and every timer. The I/O thread never waits: whatever would wait (a page's
// command talking to a device, for one) runs on a thread of its own, starts its operation on the
// loop and waits there for its end, with a deadline at which the operation is cancelled on the
// loop.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kelva::ioLoop {

using clock = std::chrono::steady_clock;
using boost::system::error_code;

// The loop. Operations may be started on it from any thread through post(); the objects of an
// operation are used on the I/O thread only.
boost::asio::io_context& context();

// Runs `fn` on the I/O thread, later; returns at once.
void post(std::function<void()> fn);

// Makes the calling thread the I/O thread and runs the loop for good (the program's main
// thread). A fault that escapes a handler is logged and the loop goes on.
[[noreturn]] void runHere();

// Starts a thread that runs the loop, unless one runs it already (tests, and every wait below).
void ensureRunning();

// Whether the calling thread is the I/O thread.
bool onIoThread();

// Marks a place that waits. Debug builds end the program there, naming `what`, when it is
// reached on the I/O thread: a wait there would stop every socket of the program.
void mayWait(const char* what);

// Closes a socket of the loop at once (on the I/O thread): its operations under way end with
// operation_aborted, a TCP connection is shut down both ways first. The operations are
// cancelled before the close: under Wine, a close leaves an overlapped send that the peer does
// not take pending, and the connection open.
template <class Socket>
void closeNow(Socket& s) {
  error_code ignored;
  s.cancel(ignored);
  s.shutdown(Socket::shutdown_both, ignored);
  s.close(ignored);
}

namespace detail {
template <class T>
struct pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  T value{};
  boost::asio::cancellation_signal cancel;
};
}  // namespace detail

// Runs one operation on the loop and waits for its end. `start(slot, done)` is called on the I/O
// thread: it starts the operation with `slot` as its cancellation slot and `done(ec, value)` as
// its completion. At `deadline` the operation is cancelled on the loop; when it then ends with
// operation_aborted, the result is timed_out. `out` gets the completion's value. Returns only
// once the operation has ended, so it may use the caller's buffers.
template <class T, class Start>
error_code await(Start start, clock::time_point deadline, T& out) {
  mayWait("ioLoop::await");
  ensureRunning();
  auto op = std::make_shared<detail::pending<T>>();
  auto done = [op](const error_code& ec, T value) {
    {
      std::lock_guard lk(op->mu);
      if (op->done) return;
      op->done = true;
      op->ec = ec;
      op->value = std::move(value);
    }
    op->cv.notify_all();
  };
  ioLoop::post([op, start = std::move(start), done]() mutable {
    try {
      start(op->cancel.slot(), done);
    } catch (const std::exception&) {
      done(boost::asio::error::no_memory, T{});  // nothing was started
    }
  });
  std::unique_lock lk(op->mu);
  const auto finished = [&] { return op->done; };
  bool cancelled = false;
  if (deadline == clock::time_point::max()) {
    op->cv.wait(lk, finished);
  } else if (!op->cv.wait_until(lk, deadline, finished)) {
    cancelled = true;
    ioLoop::post([op] { op->cancel.emit(boost::asio::cancellation_type::terminal); });
    op->cv.wait(lk, finished);
  }
  out = std::move(op->value);
  if (cancelled && op->ec == boost::asio::error::operation_aborted) return boost::asio::error::timed_out;
  return op->ec;
}

// Runs `fn` on the I/O thread and waits until it has run; for the quick steps of an object that
// lives on the loop (opening or closing a socket). Whatever `fn` throws is thrown here.
template <class Fn>
void call(Fn fn) {
  std::exception_ptr thrown;
  bool ignored = false;
  await(
      [&](auto, auto done) {
        try {
          fn();
        } catch (...) {
          thrown = std::current_exception();
        }
        done({}, true);
      },
      clock::time_point::max(), ignored);
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace kelva::ioLoop
