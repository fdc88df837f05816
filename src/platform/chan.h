#pragma once
// Chan<T>: a queue without room. send() waits until a receiver has taken the item, so the
// sender never runs ahead of the receiver. close() wakes everybody: pending and later sends
// fail, receives give nothing.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kelva {

enum class ChanStatus { ok, closed, timeout };

template <class T>
class Chan {
 public:
  using clock = std::chrono::steady_clock;

  bool send(T v) { return sendUntil(std::move(v), std::nullopt) == ChanStatus::ok; }
  ChanStatus sendFor(T v, clock::duration d) { return sendUntil(std::move(v), clock::now() + d); }

  std::optional<T> recv() {
    std::optional<T> out;
    recvUntil(out, std::nullopt);
    return out;
  }
  ChanStatus recvFor(std::optional<T>& out, clock::duration d) { return recvUntil(out, clock::now() + d); }
  std::optional<T> tryRecv() {
    std::optional<T> out;
    recvUntil(out, clock::now());
    return out;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  template <class Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lk, std::optional<clock::time_point> dl, Pred p) {
    if (!dl) {
      cv_.wait(lk, p);
      return true;
    }
    return cv_.wait_until(lk, *dl, p);
  }

  ChanStatus sendUntil(T v, std::optional<clock::time_point> dl) {
    std::unique_lock lk(mu_);
    if (!waitUntil(lk, dl, [&] { return closed_ || !slot_; })) return ChanStatus::timeout;
    if (closed_) return ChanStatus::closed;
    slot_ = std::move(v);
    const std::uint64_t mine = ++put_;
    cv_.notify_all();
    waitUntil(lk, dl, [&] { return taken_ >= mine || closed_; });
    if (taken_ >= mine) return ChanStatus::ok;
    // Nobody took it: withdraw the item so that it is never handed over late.
    slot_.reset();
    --put_;
    cv_.notify_all();
    return closed_ ? ChanStatus::closed : ChanStatus::timeout;
  }

  ChanStatus recvUntil(std::optional<T>& out, std::optional<clock::time_point> dl) {
    std::unique_lock lk(mu_);
    bool ready = waitUntil(lk, dl, [&] { return slot_.has_value() || closed_; });
    if (slot_) {
      out = std::move(*slot_);
      slot_.reset();
      ++taken_;
      cv_.notify_all();
      return ChanStatus::ok;
    }
    return ready ? ChanStatus::closed : ChanStatus::timeout;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  std::uint64_t put_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace kelva
