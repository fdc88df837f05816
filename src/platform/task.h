#pragma once
// Tasks on threads of their own. Whatever escapes a task's body is logged and ends that task
// only; a thread that cannot be started is logged and reported to the caller.
#include <exception>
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

}  // namespace kelva
