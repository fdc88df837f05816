#pragma once
// Blocking sockets with deadlines, for the threads that run the page's commands: every
// conversation with a device or a switch goes through one of these. The socket lives on the
// process's I/O loop; a call starts its operation there and waits for its end, and at the
// deadline the operation is cancelled on the loop. Never called on the I/O thread. This is also
// the one place outside the platform layer where the code may differ between systems.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kelva {

using SockClock = std::chrono::steady_clock;

// How an operation ended.
struct SockResult {
  enum Kind { ok, timedOut, endOfStream, failed };
  Kind kind = ok;
  std::size_t n = 0;  // bytes received (or sent)
  // The system's description of the failure ("Connection refused", "Connection timed out");
  // "EOF" at the end of a stream; empty on success.
  std::string error;
  explicit operator bool() const { return kind == ok; }
};

// A UDP socket over IPv4, used by one thread at a time.
class BlockingUdp {
 public:
  BlockingUdp();
  ~BlockingUdp();
  BlockingUdp(const BlockingUdp&) = delete;
  BlockingUdp& operator=(const BlockingUdp&) = delete;

  // Opens the socket connected to ip:port (ip in dotted decimal): every datagram goes there,
  // and only datagrams from there are received.
  SockResult connect(const std::string& ip, unsigned short port);
  // Opens the socket bound to ip:port ("0.0.0.0" and 0: any address, a port the system picks).
  SockResult bind(const std::string& ip, unsigned short port);
  // Opens the socket as a member of the multicast group `group`, bound to 0.0.0.0 and a port
  // the system picks, with broadcast allowed, multicast loopback off and a receive buffer of
  // `receiveBuffer` bytes (the system may cap it). The group is joined on, and multicast goes
  // out through, the interface with the IPv4 address `ifaceIp`; with an empty `ifaceIp` the
  // system chooses the interface for both.
  SockResult openGroup(const std::string& group, const std::string& ifaceIp, int receiveBuffer);

  // The port the socket is bound to (0 before it is open).
  unsigned short localPort() const;

  // One datagram to the connected peer, or to ip:port.
  SockResult send(const void* data, std::size_t n);
  SockResult sendTo(const void* data, std::size_t n, const std::string& ip, unsigned short port);

  // One datagram into `buf`, waiting until `deadline` at the latest. A datagram longer than
  // `cap` is cut to `cap` bytes. sendTo/receiveFrom give the sender's address in dotted decimal.
  SockResult receive(void* buf, std::size_t cap, SockClock::time_point deadline);
  SockResult receiveFrom(void* buf, std::size_t cap, std::string& fromIp, SockClock::time_point deadline);

  void close();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// A TCP connection. One thread may receive while another sends, and either may close it; each
// waits no longer than its own deadline. Two sends (or two receives) at once are not allowed.
class BlockingTcp {
 public:
  BlockingTcp();
  ~BlockingTcp();
  BlockingTcp(const BlockingTcp&) = delete;
  BlockingTcp& operator=(const BlockingTcp&) = delete;

  // Connects to ip:port; `ip` is an IPv4 or IPv6 address (no names are looked up).
  SockResult connect(const std::string& ip, unsigned short port, SockClock::time_point deadline);
  // Sends all of `bytes`. On expiry part of them may have gone out.
  SockResult send(std::string_view bytes, SockClock::time_point deadline);
  // Receives 1 to `cap` bytes; the end of the stream is `endOfStream`.
  SockResult receive(void* buf, std::size_t cap, SockClock::time_point deadline);
  // Shuts the connection down in both directions and closes it; an operation of another thread
  // in progress ends with an error. Safe to call more than once.
  void close();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace kelva
