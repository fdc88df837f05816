#include "app/exittimer.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>

#include "platform/log.h"
#include "platform/task.h"

namespace kelva {

void ExitRule::leave(Clock::time_point now, int& count) {
  if (count > 0) --count;
  if (sessions_ == 0 && commands_ == 0) idleSince_ = now;
}

void ExitRule::sessionClosed(Clock::time_point now, bool endOfStream) {
  if (endOfStream) {
    armed_ = true;
    armedAt_ = now;
  }
  leave(now, sessions_);
}

void ExitRule::commandEnded(Clock::time_point now) { leave(now, commands_); }

std::optional<ExitRule::Clock::time_point> ExitRule::deadline() const {
  if (!armed_ || sessions_ > 0 || commands_ > 0) return std::nullopt;
  return std::max(armedAt_, idleSince_) + delay_;
}

namespace {

std::mutex mu;
std::condition_variable cv;
ExitRule rule;
bool waiterRunning = false;

// One task waits for the deadline and ends the process when it comes; it lives from the first
// change on.
void waitForDeadline() {
  std::unique_lock lk(mu);
  while (true) {
    try {
      auto d = rule.deadline();
      if (!d) {
        cv.wait(lk);
        continue;
      }
      cv.wait_until(lk, *d);
      d = rule.deadline();
      if (d && ExitRule::Clock::now() >= *d) {
        logLine("Disconnected! -> Good by");
        endProcess(0);
      }
    } catch (const std::exception& e) {
      logLine(std::string("exit timer: ") + e.what());
    }
  }
}

template <class F>
void change(F&& f) {
  std::lock_guard lk(mu);
  f(ExitRule::Clock::now());
  if (!waiterRunning) {
    try {
      startDetached(waitForDeadline);
      waiterRunning = true;
    } catch (const std::system_error& e) {
      logLine(std::string("exit timer: ") + e.what());  // tried again on the next change
    }
  }
  cv.notify_all();
}

}  // namespace

namespace exitTimer {
void sessionOpened() {
  change([](auto) { rule.sessionOpened(); });
}
void sessionClosed(bool endOfStream) {
  change([&](auto now) { rule.sessionClosed(now, endOfStream); });
}
void messageRead() {
  change([](auto) { rule.messageRead(); });
}
void commandStarted() {
  change([](auto) { rule.commandStarted(); });
}
void commandEnded() {
  change([](auto now) { rule.commandEnded(now); });
}
}  // namespace exitTimer

}  // namespace kelva
