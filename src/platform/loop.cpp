#include "platform/loop.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log.h"
#include "platform/task.h"

namespace kelva::ioLoop {

namespace {

// Never destroyed: threads may use the loop while the process ends (see endProcess).
boost::asio::io_context& theContext() {
  static auto* ctx = new boost::asio::io_context(1);
  return *ctx;
}

std::mutex startMu;
bool started = false;  // under startMu
std::atomic<bool> running{false};
std::atomic<std::thread::id> ioThread{};

[[noreturn]] void run() {
  ioThread = std::this_thread::get_id();
  auto& ctx = theContext();
  auto work = boost::asio::make_work_guard(ctx);
  for (;;) {
    try {
      ctx.run();
    } catch (const std::exception& e) {
      logLine(std::string("I/O loop: ") + e.what());
    } catch (...) {
      logLine("I/O loop: unknown fault");
    }
    ctx.restart();
  }
}

}  // namespace

boost::asio::io_context& context() { return theContext(); }

void post(std::function<void()> fn) { boost::asio::post(theContext(), std::move(fn)); }

void runHere() {
  {
    std::unique_lock lk(startMu);
    if (started) {
      // Another thread runs the loop already; this one has nothing more to do.
      lk.unlock();
      for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
    }
    started = true;
    running = true;
  }
  run();
}

void ensureRunning() {
  if (running) return;
  std::lock_guard lk(startMu);
  if (started) return;
  startDetached([] { run(); });
  started = true;
  running = true;
}

bool onIoThread() { return ioThread.load() == std::this_thread::get_id(); }

}  // namespace kelva::ioLoop
