#pragma once
// Chan<T>: a queue without room from the I/O loop to a thread. The loop never waits, so it does
// not send and wait: it offers an item together with what to do once the item has left the
// queue (as a rule, read the next one), and produces nothing more from that source until then;
// the receiver waits on its own thread. close() ends it: offered items not yet taken are
// dropped, and every receive, waiting or later, gives nothing.
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "platform/loop.h"

namespace kelva {

enum class ChanStatus { ok, closed, timeout };

template <class T>
class Chan {
 public:
  using clock = ioLoop::clock;

  // Loop: hands `v` over; `next` runs on the loop once the item has left the queue: taken by a
  // receiver, or dropped by close() (at once when the queue is closed already).
  void offer(T v, std::function<void()> next = {}) {
    if (closed_) {
      if (next) next();
      return;
    }
    items_.push_back({std::move(v), std::move(next)});
    serve();
  }

  // Loop
  void close() {
    if (closed_) return;
    closed_ = true;
    auto dropped = std::move(items_);
    items_.clear();
    serve();
    for (auto& item : dropped)
      if (item.next) item.next();
  }
  // Loop
  bool closed() const { return closed_; }

  // Any thread but the I/O thread, one receiver at a time: the next item, waiting until
  // `deadline` at the latest.
  ChanStatus recvUntil(std::optional<T>& out, clock::time_point deadline) {
    std::optional<T> got;
    const auto ec = ioLoop::await(
        [this](auto slot, auto done) {
          waiter_ = std::move(done);
          serve();
          if (waiter_ && slot.is_connected())
            slot.assign([this](boost::asio::cancellation_type) {
              if (auto w = std::exchange(waiter_, nullptr)) w(boost::asio::error::operation_aborted, std::nullopt);
            });
        },
        deadline, got);
    if (ec == boost::asio::error::timed_out) return ChanStatus::timeout;
    if (!got) return ChanStatus::closed;
    out = std::move(got);
    return ChanStatus::ok;
  }
  std::optional<T> recv() {
    std::optional<T> out;
    recvUntil(out, clock::time_point::max());
    return out;
  }

 private:
  // Loop: hands the first item to a waiting receiver, or tells it the queue is closed.
  void serve() {
    if (!waiter_) return;
    if (!items_.empty()) {
      auto item = std::move(items_.front());
      items_.pop_front();
      auto w = std::exchange(waiter_, nullptr);
      w({}, std::move(item.value));
      if (item.next) item.next();
    } else if (closed_) {
      std::exchange(waiter_, nullptr)({}, std::nullopt);
    }
  }

  struct entry {
    T value;
    std::function<void()> next;
  };
  // All of it used on the I/O thread only.
  std::deque<entry> items_;
  bool closed_ = false;
  std::function<void(const ioLoop::error_code&, std::optional<T>)> waiter_;
};

}  // namespace kelva
