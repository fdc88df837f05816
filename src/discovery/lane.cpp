#include "discovery/lane.h"

#include <algorithm>

#include "platform/co.h"

namespace kelva {

struct DeviceLane::waiter {
  use u;
  bool granted = false;
  Event wake;
};

boost::asio::awaitable<DeviceLane::Turn> DeviceLane::take(use u) {
  if (!held_ && waiting_.empty()) {
    held_ = true;
    heldBy_ = u;
    co_return Turn(this);
  }
  auto w = std::make_shared<waiter>();
  w->u = u;
  waiting_.push_back(w);
  while (!w->granted) co_await w->wake.wait();
  co_return Turn(this);
}

bool DeviceLane::firmwareAhead() const {
  return (held_ && heldBy_ == use::firmware) ||
         std::any_of(waiting_.begin(), waiting_.end(), [](const auto& w) { return w->u == use::firmware; });
}

void DeviceLane::release() {
  held_ = false;
  if (waiting_.empty()) return;
  auto next = waiting_.front();
  waiting_.pop_front();
  held_ = true;
  heldBy_ = next->u;
  next->granted = true;
  next->wake.notify();
}

}  // namespace kelva
