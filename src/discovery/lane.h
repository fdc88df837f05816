#pragma once
// The device lane: scans and firmware commands take it in turn, in the order they asked, so that
// one of them at a time has the device table, the service addresses and the devices. It lives on
// the I/O loop; nothing waits on a lock for it.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>

#include "discovery/discovery.h"

namespace kelva {

class DeviceLane {
 public:
  enum class use { scan, firmware };

  // The lane, held until the turn is destroyed (on the loop); then the next in line has it.
  class Turn {
   public:
    Turn(Turn&& o) noexcept : lane_(o.lane_), held_(std::move(o.held_)) { o.lane_ = nullptr; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (lane_) lane_->release();
    }
    const Discovery::CommandLock& held() const { return held_; }

   private:
    friend class DeviceLane;
    explicit Turn(DeviceLane* lane) : lane_(lane) {}
    DeviceLane* lane_;
    Discovery::CommandLock held_;
  };

  DeviceLane() = default;
  DeviceLane(const DeviceLane&) = delete;
  DeviceLane& operator=(const DeviceLane&) = delete;

  // Loop: the lane for `u`, at once when nobody has it or waits for it, else after those who
  // asked before.
  boost::asio::awaitable<Turn> take(use u);

  // Loop: whether a scan that asked now would wait for a firmware command (one has the lane or
  // waits for it).
  bool firmwareAhead() const;

 private:
  struct waiter;
  void release();

  bool held_ = false;
  use heldBy_ = use::scan;
  std::deque<std::shared_ptr<waiter>> waiting_;
};

}  // namespace kelva
