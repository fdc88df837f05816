// The blocking-socket helper against peers on loopback: deadlines, refused connections, the
// data both ways, and a receive in one thread beside a send or a close in another.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <future>
#include <string>
#include <thread>

#include "platform/blocksock.h"

namespace kelva {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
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

// ---- TCP ----

// A listening peer on 127.0.0.1 with its own context; accept() gives the next connection.
struct TcpPeer {
  asio::io_context ctx;
  tcp::acceptor acc{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket conn{ctx};
  unsigned short port() const { return acc.local_endpoint().port(); }
  void accept() { acc.accept(conn); }
  std::string read(std::size_t n) {
    std::string s(n, '\0');
    asio::read(conn, asio::buffer(s));
    return s;
  }
  void write(const std::string& s) { asio::write(conn, asio::buffer(s)); }
};

struct TcpPair {
  TcpPeer peer;
  BlockingTcp c;
  TcpPair() {
    auto accepted = std::async(std::launch::async, [&] { peer.accept(); });
    const SockResult r = c.connect("127.0.0.1", peer.port(), longAfter());
    EXPECT_TRUE(r) << r.error;
    accepted.get();
  }
  // A receive on a thread of its own: what it got, or "failed: " and the error.
  std::future<std::string> receiveElsewhere() {
    return std::async(std::launch::async, [this] {
      char buf[16];
      const SockResult r = c.receive(buf, sizeof buf, longAfter());
      return r ? std::string(buf, r.n) : "failed: " + r.error;
    });
  }
};

TEST(BlockingTcp, RefusedConnection) {
  unsigned short port;
  {
    TcpPeer gone;
    port = gone.port();
  }
  BlockingTcp c;
  const SockResult r = c.connect("127.0.0.1", port, longAfter());
  EXPECT_EQ(r.kind, SockResult::failed);
  EXPECT_EQ(r.error, "Connection refused");
  EXPECT_EQ(c.connect("switch.example", 23, longAfter()).kind, SockResult::failed);  // no names
}

TEST(BlockingTcp, BothWaysThenTheEndOfTheStream) {
  TcpPair p;
  ASSERT_TRUE(p.c.send("ping", longAfter()));
  EXPECT_EQ(p.peer.read(4), "ping");
  char buf[16];
  EXPECT_EQ(p.c.receive(buf, sizeof buf, soon()).kind, SockResult::timedOut);
  p.peer.write("pong");
  SockResult r = p.c.receive(buf, sizeof buf, longAfter());
  ASSERT_TRUE(r) << r.error;
  EXPECT_EQ(std::string(buf, r.n), "pong");
  p.peer.conn.close();
  r = p.c.receive(buf, sizeof buf, longAfter());
  EXPECT_EQ(r.kind, SockResult::endOfStream);
  EXPECT_EQ(r.error, "EOF");
}

// A receive waiting in one thread does not hold back a send from another; the answer to that
// send reaches the waiting receive.
TEST(BlockingTcp, SendBesideAWaitingReceive) {
  TcpPair p;
  auto received = p.receiveElsewhere();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(p.c.send("ping" + std::to_string(i) + ";", longAfter()));
  std::string all;
  while (all.find("ping19;") == std::string::npos) all += p.peer.read(1);
  p.peer.write("pong");
  EXPECT_EQ(received.get(), "pong");
}

// A peer that takes nothing: the send ends at its deadline, and only the send ends: the receive
// waiting beside it still gets what the peer sends afterwards.
TEST(BlockingTcp, SendDeadlineEndsOnlyTheSend) {
  TcpPair p;
  auto received = p.receiveElsewhere();
  const std::string flood(64 << 20, 'x');  // more than both sockets' buffers hold
  const SockResult sent = p.c.send(flood, SockClock::now() + 500ms);
  EXPECT_EQ(sent.kind, SockResult::timedOut);
  EXPECT_EQ(sent.error, "Connection timed out");
  p.peer.write("still here");
  EXPECT_EQ(received.get(), "still here");
}

// Sends in one thread and receives with short deadlines in another, a few thousand times: the
// turns at the socket's context and the cancelled receives lose and repeat nothing.
TEST(BlockingTcp, ManyTurnsBetweenASenderAndAReceiver) {
  TcpPair p;
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "m" + std::to_string(i) + ";";
  std::thread echo([&] {
    std::array<char, 4096> buf;
    std::size_t echoed = 0;
    boost::system::error_code ec;
    while (echoed < expected.size()) {
      const std::size_t n = p.peer.conn.read_some(asio::buffer(buf), ec);
      if (ec) return;
      asio::write(p.peer.conn, asio::buffer(buf.data(), n), ec);
      if (ec) return;
      echoed += n;
    }
  });
  auto received = std::async(std::launch::async, [&] {
    std::string got;
    char buf[64];
    const auto giveUp = longAfter();
    while (got.size() < expected.size() && SockClock::now() < giveUp) {
      const SockResult r = p.c.receive(buf, sizeof buf, SockClock::now() + 2ms);
      if (r) got.append(buf, r.n);
      else if (r.kind != SockResult::timedOut) return "failed: " + r.error;
    }
    return got;
  });
  bool allSent = true;
  for (int i = 0; i < 2000 && allSent; ++i) allSent = static_cast<bool>(p.c.send("m" + std::to_string(i) + ";", longAfter()));
  EXPECT_TRUE(allSent);
  if (!allSent) p.c.close();  // the echo ends at the end of the stream
  EXPECT_EQ(received.get(), expected);
  echo.join();
}

TEST(BlockingTcp, CloseEndsAReceiveOfAnotherThread) {
  TcpPair p;
  std::promise<void> waiting;
  auto received = std::async(std::launch::async, [&] {
    char buf[16];
    waiting.set_value();
    return p.c.receive(buf, sizeof buf, longAfter());
  });
  waiting.get_future().wait();
  p.c.close();
  const SockResult r = received.get();
  EXPECT_EQ(r.kind, SockResult::failed) << r.error;
  p.c.close();  // twice is harmless
  EXPECT_FALSE(p.c.send("x", longAfter()));
}

}  // namespace
}  // namespace kelva
