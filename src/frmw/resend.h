#pragma once
// When the TFTP upload sends the block in flight again, and when it gives up on it. Values and
// times only, no sockets: the transfer's socket loop asks it where to wait until and what to do
// when that moment has come.
//
// The retransmission time is TCP's (RFC 6298) from this transfer's own round trips: a smoothed
// round trip and its variation, a timeout of the one plus four times the other, never below a
// floor of 100 ms (the RFC's 1 s suits the Internet, not a boot loader two switches away), 1 s
// before the first measurement. Each resend doubles it; it stays doubled until a block that was
// sent once is acknowledged. A block sent more than once gives no measurement (Karn's rule: its
// acknowledgement may answer either sending). Whatever the timeout, a block that has gone
// unacknowledged for 5 s since its first sending ends the transfer.
#include <chrono>

namespace kelva {

// RFC 6298's estimator.
class RetransmitTime {
 public:
  using duration = std::chrono::steady_clock::duration;
  static constexpr duration kInitial = std::chrono::seconds(1);
  static constexpr duration kFloor = std::chrono::milliseconds(100);
  static constexpr duration kCeiling = std::chrono::seconds(60);

  // The time to wait for an acknowledgement before sending again.
  duration timeout() const { return rto_; }
  // One round trip of a block that was sent once.
  void sample(duration rtt);
  // The block was sent again: the timeout doubles (up to the ceiling) until the next sample.
  void backOff();

 private:
  bool measured_ = false;
  duration srtt_{};
  duration rttvar_{};
  duration rto_ = kInitial;
};

// The block in flight: sent at some moment, perhaps sent again, until it is acknowledged or
// given up. One object serves the whole transfer, block after block, and keeps the estimator.
class BlockResend {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr clock::duration kGiveUp = std::chrono::seconds(5);

  // `resend` false: every block goes out once, and only the 5 s end the wait.
  explicit BlockResend(bool resend) : resend_(resend) {}

  // A new block went out for the first time at `now`.
  void sent(clock::time_point now);
  // The moment to act on when no acknowledgement has come by then: the next resend or the
  // end of the 5 s, whichever comes first.
  clock::time_point wakeAt() const;

  enum class step {
    wait,    // too early for either (the wait ended before wakeAt()): wait again
    resend,  // send the same block again now
    giveUp,  // 5 s have passed since its first sending
  };
  // No acknowledgement by `now`. On `resend` it counts the resend and times the next one.
  step expired(clock::time_point now);
  // The block in flight was acknowledged at `now`.
  void acknowledged(clock::time_point now);

  // Data blocks sent again in this transfer so far (a block sent three times counts two).
  int resent() const { return resent_; }
  clock::duration timeout() const { return rto_.timeout(); }

 private:
  bool resend_;
  RetransmitTime rto_;
  clock::time_point firstSent_{};
  clock::time_point resendAt_{};
  bool sentAgain_ = false;
  int resent_ = 0;
};

}  // namespace kelva
