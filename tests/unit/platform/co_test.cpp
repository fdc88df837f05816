// Waits with a deadline on the loop: what a receive that ran out of time leaves behind, a result
// that came at the deadline, and a wait that the other side ended.
#include <gtest/gtest.h>

#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "../loopkit.h"
#include "platform/co.h"

namespace kelva {
namespace {

using namespace std::chrono_literals;
using strChan = asio::experimental::channel<void(boost::system::error_code, std::string)>;

// One receive from `ch` within `limit`: nothing when the limit passed, else the error code and
// the item.
awaitable<std::optional<std::tuple<boost::system::error_code, std::string>>> receiveWithin(strChan& ch,
                                                                                           ioLoop::clock::duration limit) {
  auto got = co_await untilDeadline(ch.async_receive(asio::deferred), ioLoop::clock::now() + limit);
  co_return got;
}

awaitable<void> sendOne(strChan& ch, std::string item) {
  co_await ch.async_send(boost::system::error_code{}, std::move(item), asTuple);
}

// A receive that runs out of time leaves nothing behind: the items sent afterwards go to the
// next receives, in order.
TEST(UntilDeadline, TimeoutLosesNothing) {
  loopkit::running();
  strChan ch(ioLoop::context(), 0);
  EXPECT_EQ(loopkit::run(receiveWithin(ch, 10ms)), std::nullopt);
  auto first = loopkit::start(sendOne(ch, "late"));
  auto second = loopkit::start(sendOne(ch, "later"));
  for (const char* want : {"late", "later"}) {
    auto got = loopkit::run(receiveWithin(ch, 60s));
    ASSERT_TRUE(got) << want;
    EXPECT_FALSE(std::get<0>(*got)) << want;
    EXPECT_EQ(std::get<1>(*got), want);
  }
  first.get();
  second.get();
}

// A timer that expires 1 ms after `deadline`, waited for until `deadline`.
awaitable<std::optional<std::tuple<boost::system::error_code>>> timerAgainstDeadline(ioLoop::clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline + 1ms);
  auto got = co_await untilDeadline(t.async_wait(asio::deferred), deadline);
  co_return got;
}

// An operation that completed by the time its deadline's timer ran gives its result: here both
// timers have expired while the loop was held, the deadline's first.
TEST(UntilDeadline, AResultThatCameAtTheDeadlineIsKept) {
  loopkit::running();
  std::promise<void> release;
  auto held = release.get_future();
  const auto deadline = ioLoop::clock::now() + 20ms;
  auto got = loopkit::start(timerAgainstDeadline(deadline));
  // The loop is held past both expiries, so that both complete in the same turn of the loop.
  boost::asio::post(ioLoop::context(), [&held] { held.wait(); });
  std::this_thread::sleep_until(deadline + 50ms);
  release.set_value();
  const auto r = got.get();
  ASSERT_TRUE(r);
  EXPECT_FALSE(std::get<0>(*r));
}

// A receive that the other side ends (the channel shut) gives the channel's error at once, not
// the deadline's nothing: the caller can tell a session that ended from a silent one.
TEST(UntilDeadline, ShutChannelEndsTheWaitWithItsError) {
  loopkit::running();
  strChan ch(ioLoop::context(), 0);
  auto waiting = loopkit::start(receiveWithin(ch, 60s));
  loopkit::call([&ch] {
    ch.cancel();
    ch.close();
  });
  const auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::get<0>(*got));
}

}  // namespace
}  // namespace kelva
