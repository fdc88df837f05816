#pragma once
// The process's one I/O loop: one io_context, run by one thread for the life of the process. It
// carries every socket and every timer, and every conversation is a coroutine on it
// (platform/co.h). The I/O thread never waits: work that truly blocks goes to the small pool and
// comes back to the loop.
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kelva::ioLoop {

using clock = std::chrono::steady_clock;
using boost::system::error_code;

// The loop. Work reaches it from other threads through post(); the objects of an operation are
// used on the I/O thread only.
boost::asio::io_context& context();

// Runs `fn` on the I/O thread, later; returns at once.
void post(std::function<void()> fn);

// Makes the calling thread the I/O thread and runs the loop for good (the program's main
// thread). A fault that escapes a handler is logged and the loop goes on.
[[noreturn]] void runHere();

// Starts a thread that runs the loop, unless one runs it already (tests).
void ensureRunning();

// Whether the calling thread is the I/O thread.
bool onIoThread();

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

}  // namespace kelva::ioLoop
