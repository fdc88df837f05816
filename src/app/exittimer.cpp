#include "app/exittimer.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/log.h"

namespace kelva {

namespace {
std::mutex mu;
std::condition_variable cv;
unsigned long long generation = 0;  // changes whenever the slot's pending exit changes
}  // namespace

void armExitTimer(std::chrono::milliseconds delay, std::function<void()> onExpiry) {
  std::lock_guard lk(mu);
  const auto mine = ++generation;
  cv.notify_all();
  // One waiting task per armed exit; it ends early when the slot changes.
  std::thread([mine, delay, onExpiry = std::move(onExpiry)] {
    std::unique_lock waitLk(mu);
    if (cv.wait_for(waitLk, delay, [&] { return generation != mine; })) return;
    logLine("Disconnected! -> Good by");
    if (onExpiry) {
      ++generation;
      waitLk.unlock();
      onExpiry();
      return;
    }
    std::exit(0);
  }).detach();
}

void stopExitTimer() {
  std::lock_guard lk(mu);
  ++generation;
  cv.notify_all();
}

}  // namespace kelva
