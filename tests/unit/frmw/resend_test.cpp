// When the upload sends a block again: the retransmission time from the transfer's round trips,
// its doubling, Karn's rule, and the 5 s after a block's first sending that end the wait.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frmw/resend.h"

namespace kelva {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(RetransmitTime, FromRoundTrips) {
  // Each case: what happens, and the timeout after each step. "s<n>": a round trip of n ms of a
  // block sent once; "b": the block was sent again.
  struct step {
    const char* what;
    ms after;
  };
  struct estimatorCase {
    const char* name;
    std::vector<step> steps;
  };
  const estimatorCase cases[] = {
      {"the first round trip: itself plus four times its half", {{"s40", 120ms}}},
      {"later ones smoothed by 1/8, their variation by 1/4", {{"s40", 120ms}, {"s80", 145ms}}},
      {"a fast link stays at the floor", {{"s1", 100ms}, {"s0", 100ms}, {"s2", 100ms}}},
      {"a slow boot loader waits longer than its round trip", {{"s400", 1200ms}, {"s400", 1000ms}}},
      {"before any round trip: 1 s, doubling", {{"b", 2000ms}, {"b", 4000ms}}},
      {"doubling up to 60 s", {{"b", 2s}, {"b", 4s}, {"b", 8s}, {"b", 16s}, {"b", 32s}, {"b", 60s}, {"b", 60s}}},
      {"a round trip after doubling gives the measured time again", {{"s40", 120ms}, {"b", 240ms}, {"b", 480ms}, {"s40", 100ms}}},
  };
  for (const auto& c : cases) {
    RetransmitTime t;
    EXPECT_EQ(t.timeout(), 1s) << c.name;
    for (const auto& s : c.steps) {
      const std::string what = s.what;
      if (what == "b")
        t.backOff();
      else
        t.sample(ms(std::stoi(what.substr(1))));
      EXPECT_EQ(std::chrono::duration_cast<ms>(t.timeout()), s.after) << c.name << ", after " << what;
    }
  }
}

// A transfer's blocks on a time line: what the socket loop would see at each moment.
TEST(BlockResend, Timeline) {
  using clock = BlockResend::clock;
  using st = BlockResend::step;
  // "send": a new block goes out; "late": nothing came by then (with the step expected);
  // "ack": the block in flight is acknowledged. `wake`: wakeAt() afterwards, from the start.
  struct event {
    const char* what;
    ms at;
    st expect;
    ms wake;
  };
  struct timelineCase {
    const char* name;
    bool resend;
    std::vector<event> events;
    int resent;
  };
  const timelineCase cases[] = {
      {"the first block lost: 1 s, then 2 s more, then the 5 s end the wait",
       true,
       {{"send", 0ms, {}, 1000ms},
        {"late", 1000ms, st::resend, 3000ms},
        {"late", 3000ms, st::resend, 5000ms},
        {"late", 5000ms, st::giveUp, 5000ms}},
       2},
      {"a wait that ends early changes nothing",
       true,
       {{"send", 0ms, {}, 1000ms}, {"late", 999ms, st::wait, 1000ms}, {"late", 1000ms, st::resend, 3000ms}},
       1},
      {"resends off: one wait of 5 s",
       false,
       {{"send", 0ms, {}, 5000ms}, {"late", 1000ms, st::wait, 5000ms}, {"late", 5000ms, st::giveUp, 5000ms}},
       0},
      {"measured, lost, measured again (Karn: the resent block gives no round trip)",
       true,
       {{"send", 0ms, {}, 1000ms},
        {"ack", 10ms, {}, {}},
        {"send", 20ms, {}, 120ms},      // the floor
        {"late", 120ms, st::resend, 320ms},
        {"ack", 310ms, {}, {}},         // 290 ms after its first sending: not a round trip
        {"send", 320ms, {}, 520ms},     // still the doubled 200 ms
        {"ack", 330ms, {}, {}},
        {"send", 340ms, {}, 440ms}},    // measured again: the floor
       1},
      {"the 5 s count from the first sending, whatever the timeout",
       true,
       {{"send", 0ms, {}, 1000ms},
        {"ack", 400ms, {}, {}},
        {"send", 500ms, {}, 1700ms},    // 400 + 4 x 200
        {"late", 1700ms, st::resend, 4100ms},
        {"late", 4100ms, st::resend, 5500ms},  // 4.8 s later would be past the 5 s
        {"late", 5500ms, st::giveUp, 5500ms}},
       2},
  };
  for (const auto& c : cases) {
    BlockResend r(c.resend);
    const clock::time_point t0{};
    for (const auto& e : c.events) {
      const std::string what = e.what;
      const std::string where = std::string(c.name) + ", " + what + " at " + std::to_string(e.at.count());
      if (what == "send") {
        r.sent(t0 + e.at);
      } else if (what == "ack") {
        r.acknowledged(t0 + e.at);
        continue;
      } else {
        EXPECT_EQ(r.expired(t0 + e.at), e.expect) << where;
      }
      EXPECT_EQ(std::chrono::duration_cast<ms>(r.wakeAt() - t0), e.wake) << where;
    }
    EXPECT_EQ(r.resent(), c.resent) << c.name;
  }
}

}  // namespace
}  // namespace kelva
