// The connected UDP socket of the reboot request and the transfer, on the loop against a peer on
// loopback: a receive that nothing answers ends at its deadline and leaves the socket usable,
// and a datagram longer than the cap counts by its first bytes only (where Windows reports a
// datagram longer than the buffer as a failure).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../loopkit.h"
#include "frmw/datagram.h"
#include "platform/co.h"

namespace kelva {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

struct exchange {
  bool timedOut = false;           // the first receive ended at its deadline
  std::string afterwards;          // what the next receive got, as many bytes as counted
  boost::system::error_code ec;    // the next receive's error
};

// A peer bound on loopback, a socket connected to it; nothing sent first, then `reply` once the
// first receive has ended.
awaitable<exchange> talk(std::string replyBytes, std::size_t cap) {
  const std::string reply = std::move(replyBytes);
  exchange out;
  udp::socket peer(co_await asio::this_coro::executor, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  udp::socket sock(co_await asio::this_coro::executor);
  const auto opened = openConnected(sock, "127.0.0.1", peer.local_endpoint().port());
  EXPECT_FALSE(opened) << opened.message();
  std::vector<unsigned char> buf = datagramBuffer();
  const received nothing = co_await receiveUntil(sock, buf, cap, ioLoop::clock::now() + 50ms);
  out.timedOut = nothing.ec == asio::error::timed_out;
  // The peer answers to the socket's own address.
  co_await peer.async_send_to(asio::buffer(reply), sock.local_endpoint(), asTuple);
  const received got = co_await receiveUntil(sock, buf, cap, ioLoop::clock::now() + 60s);
  out.ec = got.ec;
  out.afterwards.assign(reinterpret_cast<const char*>(buf.data()), got.n);
  co_return out;
}

TEST(Datagram, DeadlineThenADatagramCutToTheCap) {
  const struct {
    std::size_t size, cap;
  } cases[] = {{4, 1024}, {1024, 1024}, {3000, 1024}, {60000, 16}};
  for (const auto& c : cases) {
    std::string reply;
    for (std::size_t i = 0; i < c.size; ++i) reply.push_back(static_cast<char>('a' + i % 26));
    const exchange e = loopkit::run(talk(reply, c.cap));
    EXPECT_TRUE(e.timedOut) << c.size;
    EXPECT_FALSE(e.ec) << c.size << ": " << e.ec.message();
    EXPECT_EQ(e.afterwards, reply.substr(0, c.cap)) << c.size;
  }
}

}  // namespace
}  // namespace kelva
