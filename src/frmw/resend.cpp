#include "frmw/resend.h"

#include <algorithm>

namespace kelva {

void RetransmitTime::sample(duration rtt) {
  if (rtt < duration::zero()) rtt = duration::zero();
  if (!measured_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    measured_ = true;
  } else {
    const duration err = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = rttvar_ - rttvar_ / 4 + err / 4;  // beta 1/4
    srtt_ = srtt_ - srtt_ / 8 + rtt / 8;        // alpha 1/8
  }
  rto_ = std::clamp(srtt_ + 4 * rttvar_, kFloor, kCeiling);
}

void RetransmitTime::backOff() { rto_ = std::min(rto_ * 2, kCeiling); }

void BlockResend::sent(clock::time_point now) {
  firstSent_ = now;
  resendAt_ = now + rto_.timeout();
  sentAgain_ = false;
}

BlockResend::clock::time_point BlockResend::wakeAt() const {
  const auto giveUpAt = firstSent_ + kGiveUp;
  return resend_ ? std::min(resendAt_, giveUpAt) : giveUpAt;
}

BlockResend::step BlockResend::expired(clock::time_point now) {
  if (now >= firstSent_ + kGiveUp) return step::giveUp;
  if (!resend_ || now < resendAt_) return step::wait;
  rto_.backOff();
  resendAt_ = now + rto_.timeout();
  sentAgain_ = true;
  ++resent_;
  return step::resend;
}

void BlockResend::acknowledged(clock::time_point now) {
  if (!sentAgain_) rto_.sample(now - firstSent_);
}

}  // namespace kelva
