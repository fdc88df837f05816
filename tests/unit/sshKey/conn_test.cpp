// A switch connection against peers on loopback: refused connections, the data both ways, a
// receive or a send that runs out of time and what it leaves behind, and what the peer sees when
// the connection goes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <string>

#include "../loopkit.h"
#include "platform/co.h"
#include "sshKey/conn.h"

namespace kelva {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Long enough never to be reached in a passing test: a test that would need it fails on the
// result instead of hanging.
ioLoop::clock::time_point longAfter() { return ioLoop::clock::now() + 60s; }

// A listening peer on 127.0.0.1, blocking, with its own context; accept() gives the connection.
struct TcpPeer {
  asio::io_context ctx;
  tcp::acceptor acc{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket conn{ctx};
  unsigned short port() const { return acc.local_endpoint().port(); }
  std::string read(std::size_t n) {
    std::string s(n, '\0');
    asio::read(conn, asio::buffer(s));
    return s;
  }
  void write(const std::string& s) { asio::write(conn, asio::buffer(s)); }
};

awaitable<error_code> connectTo(switchConn& c, std::string ip, unsigned short port) {
  auto connecting = c.connect(std::move(ip), port, longAfter());
  co_return co_await std::move(connecting);
}

awaitable<error_code> sendWithin(switchConn& c, std::string what, ioLoop::clock::duration limit) {
  const std::string bytes = std::move(what);
  auto sending = c.send(bytes, ioLoop::clock::now() + limit);
  co_return co_await std::move(sending);
}

// One receive within `limit`: what came, or the error's words.
awaitable<std::string> receiveWithin(switchConn& c, ioLoop::clock::duration limit) {
  char buf[64];
  std::size_t n = 0;
  auto receiving = c.receive(buf, sizeof buf, ioLoop::clock::now() + limit, n);
  const error_code ec = co_await std::move(receiving);
  co_return ec ? "failed: " + switchConn::text(ec) : std::string(buf, n);
}

// A connection of the loop to a peer; it goes on the loop, like every object of the loop.
struct Connected {
  TcpPeer peer;
  std::unique_ptr<switchConn> c = loopkit::call([] { return std::make_unique<switchConn>(); });
  Connected() {
    auto accepted = std::async(std::launch::async, [this] { peer.acc.accept(peer.conn); });
    const error_code ec = loopkit::run(connectTo(*c, "127.0.0.1", peer.port()));
    EXPECT_FALSE(ec) << ec.message();
    accepted.get();
  }
  ~Connected() { close(); }
  void close() {
    loopkit::call([this] { c.reset(); });
  }
};

TEST(SwitchConn, RefusedOrNotAnAddress) {
  unsigned short port;
  {
    TcpPeer gone;
    port = gone.port();
  }
  switchConn* c = loopkit::call([] { return new switchConn; });
  EXPECT_EQ(switchConn::text(loopkit::run(connectTo(*c, "127.0.0.1", port))),
            error_code(asio::error::connection_refused).message());
  const error_code named = loopkit::run(connectTo(*c, "switch.example", 80));  // no names are looked up
  EXPECT_TRUE(named);
  EXPECT_NE(named, asio::error::timed_out);
  loopkit::call([c] { delete c; });
}

// A receive that ran out of time loses nothing: what the peer sends afterwards is read whole.
// The end of the stream is "EOF".
TEST(SwitchConn, BothWaysThenTheEndOfTheStream) {
  Connected p;
  EXPECT_FALSE(loopkit::run(sendWithin(*p.c, "ping", 60s)));
  EXPECT_EQ(p.peer.read(4), "ping");
  EXPECT_EQ(loopkit::run(receiveWithin(*p.c, 200ms)), "failed: " + error_code(asio::error::timed_out).message());
  p.peer.write("pong");
  EXPECT_EQ(loopkit::run(receiveWithin(*p.c, 60s)), "pong");
  p.peer.conn.close();
  EXPECT_EQ(loopkit::run(receiveWithin(*p.c, 60s)), "failed: EOF");
}

// A peer that takes nothing: the send ends at its limit, and the connection still carries what
// the peer sends afterwards.
TEST(SwitchConn, SendThatRunsOutOfTimeLeavesTheReceiving) {
  Connected p;
  const std::string flood(64 << 20, 'x');  // more than both sockets' buffers hold
  EXPECT_EQ(loopkit::run(sendWithin(*p.c, flood, 500ms)), asio::error::timed_out);
  p.peer.write("still here");
  EXPECT_EQ(loopkit::run(receiveWithin(*p.c, 60s)), "still here");
}

// When the connection goes, the peer sees its end.
TEST(SwitchConn, ThePeerSeesTheEndWhenItGoes) {
  Connected p;
  p.close();
  char b;
  error_code ec;
  p.peer.conn.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace kelva
