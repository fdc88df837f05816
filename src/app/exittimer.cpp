#include "app/exittimer.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "app/notice.h"
#include "platform/console.h"
#include "platform/pagemsg.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/step.h"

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

void ExitRule::commandEnded(Clock::time_point now) {
  leave(now, commands_);
  if (commands_ == 0) commandsOverAt_ = now;
}

std::optional<ExitRule::Clock::time_point> ExitRule::deadline() const {
  if (stopAsked_ && commands_ == 0) return commandsOverAt_;
  if (!armed_ || sessions_ > 0 || commands_ > 0) return std::nullopt;
  return std::max(armedAt_, idleSince_) + delay_;
}

ExitRule::stopVerdict ExitRule::consoleStop() {
  if (commands_ == 0) return stopVerdict::endNow;
  if (stopAsked_) return stopVerdict::endNowInterrupting;
  stopAsked_ = true;
  return stopVerdict::afterCommands;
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

// How long the end waits for the pages' last answers (the command's last message) to be written.
constexpr auto kSettleLimit = std::chrono::seconds(2);

// I/O: ends the process once every page's answers are written, or at `limit`.
void endWhenSettled(ExitRule::Clock::time_point limit) {
  if (pageNotice::allSettled() || ExitRule::Clock::now() >= limit) endProcess(0);
  timer().expires_after(std::chrono::milliseconds(20));
  timer().async_wait([limit](const boost::system::error_code&) { endWhenSettled(limit); });
}

bool ending = false;  // I/O: the end has begun; devices leave service mode, then the pages' last answers
std::string stopWord;  // under mu: what the console did first

// I/O: the timer follows the rule's deadline; at the deadline the process ends.
void follow() {
  if (ending) return;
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
    bool asked;
    {
      std::lock_guard lk(mu);
      asked = rule.stopAsked();
    }
    if (!asked) {
      logLine("Disconnected! -> Good by");
      endProcess(0);
    }
    ending = true;
    pageNotice::releaseAll([] {
      logLine("The firmware command is over: the program ends, as asked in its console");
      endWhenSettled(ExitRule::Clock::now() + kSettleLimit);
    });
    return;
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
  change([](auto) {
    // While a firmware command runs, the console window's close button is off (Windows).
    if (!rule.commandRunning()) allowConsoleClose(false);
    rule.commandStarted();
  });
}
void commandEnded() {
  change([](auto now) {
    rule.commandEnded(now);
    if (!rule.commandRunning()) allowConsoleClose(true);
  });
}
bool stopAsked() {
  std::lock_guard lk(mu);
  return rule.stopAsked();
}
std::string stopName() {
  std::lock_guard lk(mu);
  return stopWord;
}
}  // namespace exitTimer

namespace {

// " on <device>, step: <step>" for each running command's note, joined by "; and".
std::string interruptedText() {
  std::string out;
  for (const stepNote& n : currentSteps())
    out += (out.empty() ? "" : "; and") + (n.device.empty() ? "" : " on " + n.device) + ", step: " + n.step;
  return out;
}

// What each running command would leave behind, joined by "; and ".
std::string leftBehindText() {
  std::string out;
  for (const stepNote& n : currentSteps())
    if (!n.leftBehind.empty()) out += (out.empty() ? "" : "; and ") + n.leftBehind;
  return out.empty() ? "the device in the middle of a firmware command" : out;
}

// On the I/O loop for an interrupt; on the system's thread for a closing console.
void onStop(const consoleStop& s) {
  ExitRule::stopVerdict v;
  {
    std::lock_guard lk(mu);
    if (stopWord.empty()) stopWord = s.name;
    if (s.k == consoleStop::kind::closing)
      v = rule.commandRunning() ? ExitRule::stopVerdict::endNowInterrupting : ExitRule::stopVerdict::endNow;
    else if (ending)  // asked again while devices leave service mode
      v = ExitRule::stopVerdict::endNowInterrupting;
    else
      v = rule.consoleStop();
  }
  switch (v) {
    case ExitRule::stopVerdict::endNow:
      logLine(s.name + " in the console: no firmware command is running, the program ends");
      if (s.k == consoleStop::kind::closing) endProcess(0);
      ending = true;
      pageNotice::releaseAll([] { endProcess(0); });
      return;
    case ExitRule::stopVerdict::afterCommands:
      logLine(s.name + " in the console while a firmware command runs" + interruptedText() + ". Ending now would leave " +
              leftBehindText() + ". The program ends as soon as the command is over; another " + s.name +
              " ends it at once.");
      pageNotice::sendAll(toPage::programEnding(s.name));
      ioLoop::post(follow);
      return;
    case ExitRule::stopVerdict::endNowInterrupting:
      logLine(s.name + (s.k == consoleStop::kind::closing ? "" : " in the console again") +
              ": the program ends now, interrupting a firmware command" + interruptedText() + ". This leaves " +
              leftBehindText() + ".");
      endProcess(1);
  }
}

}  // namespace

void handleConsoleStops() { onConsoleStop(onStop); }

}  // namespace kelva
