// The blocking-socket helper's UDP sockets against peers on loopback: deadlines, the data both
// ways, datagrams cut to the caller's buffer and the group socket.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

#include "platform/blocksock.h"

namespace kelva {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// Long enough never to be reached in a passing test: a test that would need it fails on the
// result's kind instead of hanging.
SockClock::time_point longAfter() { return SockClock::now() + 60s; }
SockClock::time_point soon() { return SockClock::now() + 200ms; }

// ---- UDP ----

struct UdpPair {
  BlockingUdp a, b;
  UdpPair() {
    EXPECT_TRUE(b.bind("127.0.0.1", 0));
    EXPECT_TRUE(a.connect("127.0.0.1", b.localPort()));
  }
};

TEST(BlockingUdp, NothingComesAndTheDeadlinePasses) {
  UdpPair p;
  char buf[16];
  const SockResult r = p.a.receive(buf, sizeof buf, soon());
  EXPECT_EQ(r.kind, SockResult::timedOut);
  EXPECT_FALSE(r.error.empty());
  // The socket is still usable after the expiry.
  const std::string hello = "hello";
  ASSERT_TRUE(p.a.send(hello.data(), hello.size()));
  std::string from;
  const SockResult got = p.b.receiveFrom(buf, sizeof buf, from, longAfter());
  ASSERT_TRUE(got) << got.error;
  EXPECT_EQ(std::string(buf, got.n), hello);
  EXPECT_EQ(from, "127.0.0.1");
}

TEST(BlockingUdp, AnswerToTheSenderAndALongDatagramCut) {
  UdpPair p;
  ASSERT_TRUE(p.a.send("ping", 4));
  char buf[8];
  std::string from;
  ASSERT_TRUE(p.b.receiveFrom(buf, sizeof buf, from, longAfter()));
  const std::string answer = "0123456789ABCDEF";  // longer than the receiver's buffer
  ASSERT_TRUE(p.b.sendTo(answer.data(), answer.size(), from, p.a.localPort()));
  const SockResult r = p.a.receive(buf, sizeof buf, longAfter());
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(std::string(buf, r.n), "01234567");
}

TEST(BlockingUdp, ConnectedSocketReadsOnlyItsPeer) {
  UdpPair p;
  BlockingUdp stranger;
  ASSERT_TRUE(stranger.bind("127.0.0.1", 0));
  ASSERT_TRUE(stranger.sendTo("x", 1, "127.0.0.1", p.a.localPort()));
  char buf[8];
  EXPECT_EQ(p.a.receive(buf, sizeof buf, soon()).kind, SockResult::timedOut);
  ASSERT_TRUE(p.b.sendTo("y", 1, "127.0.0.1", p.a.localPort()));
  const SockResult r = p.a.receive(buf, sizeof buf, longAfter());
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, r.n), "y");
}

TEST(BlockingUdp, BadAddressesAreFailures) {
  BlockingUdp s;
  EXPECT_EQ(s.connect("not an address", 69).kind, SockResult::failed);
  BlockingUdp g;
  ASSERT_TRUE(g.bind("127.0.0.1", 0));
  const SockResult r = g.sendTo("x", 1, "nowhere", 5055);
  EXPECT_EQ(r.kind, SockResult::failed);
  EXPECT_EQ(r.error, "invalid IP address: nowhere");
  // A group on an interface address this host does not have: nothing is joined.
  BlockingUdp m;
  const SockResult joined = m.openGroup("239.192.0.94", "192.0.2.1", 1 << 20);
  EXPECT_EQ(joined.kind, SockResult::failed);
  EXPECT_FALSE(joined.error.empty());
}

}  // namespace
}  // namespace kelva
