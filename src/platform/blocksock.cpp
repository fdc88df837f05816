#include "platform/blocksock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/loop.h"
#include "platform/udpopen.h"

namespace kelva {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

SockResult toResult(const error_code& ec, std::size_t n = 0) {
  SockResult r;
  r.n = n;
  if (!ec) return r;
  if (ec == asio::error::eof) {
    r.kind = SockResult::endOfStream;
    r.error = "EOF";
  } else {
    r.kind = ec == asio::error::timed_out ? SockResult::timedOut : SockResult::failed;
    r.error = ec.message();
  }
  return r;
}

SockResult failure(const std::string& text) {
  SockResult r;
  r.kind = SockResult::failed;
  r.error = text;
  return r;
}

#ifdef _WIN32
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
// Windows reports an ICMP "port unreachable" caused by an earlier datagram as a failure of the
// next receive, even on a socket that is not connected; Linux does not. Turned off, so that a
// group socket keeps listening after a send to an address where nothing listens, as on Linux.
void ignorePortUnreachable(udp::socket& s) {
  BOOL off = FALSE;
  DWORD ignored = 0;
  ::WSAIoctl(s.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
}
#else
void ignorePortUnreachable(udp::socket&) {}
#endif

// Runs one operation of a socket on the loop, waiting until `deadline` at the latest.
template <class Start>
error_code onLoop(Start start, SockClock::time_point deadline, std::size_t& n) {
  return ioLoop::await<std::size_t>(std::move(start), deadline, n);
}
constexpr auto kNoDeadline = SockClock::time_point::max();
}  // namespace

error_code openGroup(udp::socket& s, const asio::ip::address_v4& group, const asio::ip::address_v4& iface,
                     int receiveBuffer) {
  error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) s.set_option(asio::ip::multicast::enable_loopback(false), ec);
  if (!ec) s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // By the interface's own address: the one form that both systems take.
  if (!ec) s.set_option(asio::ip::multicast::join_group(group, iface), ec);
  if (!ec && !iface.is_unspecified()) s.set_option(asio::ip::multicast::outbound_interface(iface), ec);
  if (!ec) ignorePortUnreachable(s);
  return ec;
}

// ---- UDP ----

namespace {
// Closes the socket on the loop, unless it was never opened.
template <class Socket>
void closeOnLoop(Socket& s) {
  if (!s.is_open()) return;
  ioLoop::call([&] { ioLoop::closeNow(s); });
}
}  // namespace

struct BlockingUdp::impl {
  udp::socket sock{ioLoop::context()};
  // Every datagram is read whole into this buffer, and the caller gets its first bytes: Linux
  // cuts a datagram that is longer than the caller's buffer, while Windows reports the cut with
  // no count at all.
  std::vector<char> whole = std::vector<char>(64 * 1024);  // more than any IPv4 datagram
  ~impl() { closeOnLoop(sock); }
};

namespace {
// The first `cap` bytes of the `n` read into `whole`, into `buf`; how many.
std::size_t cutTo(const std::vector<char>& whole, std::size_t n, void* buf, std::size_t cap) {
  const std::size_t k = std::min(n, cap);
  std::memcpy(buf, whole.data(), k);
  return k;
}

// Opens `s` for IPv4 and connects it to ip:port, or binds it there.
SockResult openAt(udp::socket& s, const std::string& ip, unsigned short port, bool connect) {
  error_code ec;
  const udp::endpoint ep(asio::ip::make_address_v4(ip, ec), port);
  if (ec) return toResult(ec);
  ioLoop::call([&] {
    s.open(udp::v4(), ec);
    if (!ec && connect) s.connect(ep, ec);
    if (!ec && !connect) s.bind(ep, ec);
  });
  return toResult(ec);
}
}  // namespace

BlockingUdp::BlockingUdp() : p_(std::make_unique<impl>()) {}
BlockingUdp::~BlockingUdp() = default;

SockResult BlockingUdp::connect(const std::string& ip, unsigned short port) { return openAt(p_->sock, ip, port, true); }

SockResult BlockingUdp::bind(const std::string& ip, unsigned short port) { return openAt(p_->sock, ip, port, false); }

SockResult BlockingUdp::openGroup(const std::string& group, const std::string& ifaceIp, int receiveBuffer) {
  error_code ec;
  const auto g = asio::ip::make_address_v4(group, ec);
  if (ec) return toResult(ec);
  asio::ip::address_v4 iface = asio::ip::address_v4::any();
  if (!ifaceIp.empty()) {
    iface = asio::ip::make_address_v4(ifaceIp, ec);
    if (ec) return toResult(ec);
  }
  ioLoop::call([&] { ec = kelva::openGroup(p_->sock, g, iface, receiveBuffer); });
  return toResult(ec);
}

unsigned short BlockingUdp::localPort() const {
  error_code ec;
  auto ep = p_->sock.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

SockResult BlockingUdp::send(const void* data, std::size_t n) {
  std::size_t k = 0;
  auto& s = p_->sock;
  const error_code ec = onLoop(
      [&](auto slot, auto done) { s.async_send(asio::buffer(data, n), asio::bind_cancellation_slot(slot, done)); },
      kNoDeadline, k);
  return toResult(ec, k);
}

SockResult BlockingUdp::sendTo(const void* data, std::size_t n, const std::string& ip, unsigned short port) {
  error_code ec;
  const auto addr = asio::ip::make_address_v4(ip, ec);
  if (ec) return failure("invalid IP address: " + ip);
  const udp::endpoint to(addr, port);
  std::size_t k = 0;
  auto& s = p_->sock;
  ec = onLoop(
      [&](auto slot, auto done) { s.async_send_to(asio::buffer(data, n), to, asio::bind_cancellation_slot(slot, done)); },
      kNoDeadline, k);
  return toResult(ec, k);
}

SockResult BlockingUdp::receive(void* buf, std::size_t cap, SockClock::time_point deadline) {
  std::size_t n = 0;
  auto& s = p_->sock;
  auto& whole = p_->whole;
  const error_code ec = onLoop(
      [&](auto slot, auto done) { s.async_receive(asio::buffer(whole), asio::bind_cancellation_slot(slot, done)); },
      deadline, n);
  return toResult(ec, ec ? 0 : cutTo(whole, n, buf, cap));
}

SockResult BlockingUdp::receiveFrom(void* buf, std::size_t cap, std::string& fromIp, SockClock::time_point deadline) {
  std::size_t n = 0;
  udp::endpoint from;
  auto& s = p_->sock;
  auto& whole = p_->whole;
  const error_code ec = onLoop(
      [&](auto slot, auto done) {
        s.async_receive_from(asio::buffer(whole), from, asio::bind_cancellation_slot(slot, done));
      },
      deadline, n);
  SockResult r = toResult(ec, ec ? 0 : cutTo(whole, n, buf, cap));
  if (r) fromIp = from.address().to_string();
  return r;
}

void BlockingUdp::close() { closeOnLoop(p_->sock); }

// ---- TCP ----

struct BlockingTcp::impl {
  tcp::socket sock{ioLoop::context()};
  ~impl() { closeOnLoop(sock); }
};

BlockingTcp::BlockingTcp() : p_(std::make_unique<impl>()) {}
BlockingTcp::~BlockingTcp() = default;

SockResult BlockingTcp::connect(const std::string& ip, unsigned short port, SockClock::time_point deadline) {
  error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return toResult(ec);
  const tcp::endpoint ep(addr, port);
  std::size_t n = 0;
  auto& s = p_->sock;
  ec = onLoop(
      [&](auto slot, auto done) {
        error_code e;
        s.close(e);
        s.async_connect(ep, asio::bind_cancellation_slot(slot, [done](const error_code& c) mutable { done(c, 0); }));
      },
      deadline, n);
  return toResult(ec);
}

SockResult BlockingTcp::send(std::string_view bytes, SockClock::time_point deadline) {
  std::size_t n = 0;
  auto& s = p_->sock;
  const error_code ec = onLoop(
      [&](auto slot, auto done) {
        asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::bind_cancellation_slot(slot, done));
      },
      deadline, n);
  return toResult(ec, n);
}

SockResult BlockingTcp::receive(void* buf, std::size_t cap, SockClock::time_point deadline) {
  std::size_t n = 0;
  auto& s = p_->sock;
  const error_code ec = onLoop(
      [&](auto slot, auto done) { s.async_receive(asio::buffer(buf, cap), asio::bind_cancellation_slot(slot, done)); },
      deadline, n);
  return toResult(ec, n);
}

void BlockingTcp::close() {
  ioLoop::call([&] {
    if (p_->sock.is_open()) ioLoop::closeNow(p_->sock);
  });
}

}  // namespace kelva
