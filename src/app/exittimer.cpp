#include "app/exittimer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "platform/log.h"
#include "platform/loop.h"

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

namespace asio = boost::asio;

// The rule, changed from the sessions' threads; the timer, on the I/O loop.
std::mutex mu;
ExitRule rule;

asio::steady_timer& timer() {
  static auto* t = new asio::steady_timer(ioLoop::context());  // never destroyed, as the loop
  return *t;
}

// I/O: the timer follows the rule's deadline; at the deadline the process ends.
void follow() {
  std::optional<ExitRule::Clock::time_point> d;
  {
    std::lock_guard lk(mu);
    d = rule.deadline();
  }
  if (!d) {
    timer().cancel();
    return;
  }
  if (ExitRule::Clock::now() >= *d) {
    logLine("Disconnected! -> Good by");
    endProcess(0);
  }
  timer().expires_at(*d);
  timer().async_wait([](const boost::system::error_code& ec) {
    if (!ec) follow();
  });
}

template <class F>
void change(F&& f) {
  {
    std::lock_guard lk(mu);
    f(ExitRule::Clock::now());
  }
  ioLoop::post(follow);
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
