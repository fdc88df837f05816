#pragma once
// Tasks on threads of their own. Whatever escapes a task's body is logged and ends that task
// only; a thread that cannot be started is logged and reported to the caller.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/log.h"

namespace kelva {

// Runs `body`; an exception that escapes it becomes the log line "<what>: <its text>".
template <class F>
void runGuarded(const std::string& what, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    logLine(what + ": " + e.what());
  } catch (...) {
    logLine(what + ": unknown failure");
  }
}

// Starts `body` on a thread of its own, guarded by runGuarded. Nothing, after the log line
// "<what>: cannot start a thread: <error>", when the system gives no thread.
template <class F>
std::optional<std::thread> startTask(const std::string& what, F body) {
  try {
    return std::thread([what, body = std::move(body)]() mutable { runGuarded(what, body); });
  } catch (const std::system_error& e) {
    logLine(what + ": cannot start a thread: " + e.what());
    return std::nullopt;
  }
}

// Starts `body` on a thread that nobody waits for, as `std::thread(body).detach()` does, but
// with the detach done before `body` runs. The Windows build's thread library (mingw-w64's
// winpthreads) races a detach against the thread's end: a thread that is already over when it
// is detached can have its record released twice, and two later threads then share one record
// and run each other's work (under load: a connection never served, or a jump into freed
// memory). Throws std::system_error, as std::thread does, when the system gives no thread.
template <class F>
void startDetached(F body) {
  auto gate = std::make_shared<std::mutex>();
  std::unique_lock held(*gate);
  std::thread t([gate, body = std::move(body)]() mutable {
    { std::lock_guard passed(*gate); }
    body();
  });
  t.detach();
}

// startTask for a thread that nobody waits for: false, after the same log line, when the system
// gives no thread.
template <class F>
bool startDetachedTask(const std::string& what, F body) {
  try {
    startDetached([what, body = std::move(body)]() mutable { runGuarded(what, body); });
    return true;
  } catch (const std::system_error& e) {
    logLine(what + ": cannot start a thread: " + e.what());
    return false;
  }
}

}  // namespace kelva
