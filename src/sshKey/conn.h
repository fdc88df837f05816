#pragma once
// One TCP connection to a switch, a coroutine's own on the I/O loop: each connect, write and read
// with its deadline, and the close when it goes. For the web interface's requests and the look
// at the SSH server.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/co.h"

namespace kelva {

class switchConn {
 public:
  using clock = ioLoop::clock;
  using error_code = boost::system::error_code;

  switchConn();
  // Cancels what is under way, then shuts the connection down and closes it.
  ~switchConn();
  switchConn(const switchConn&) = delete;
  switchConn& operator=(const switchConn&) = delete;

  // Connects to ip:port; `ip` is an IPv4 or IPv6 address (no names are looked up). An error, or
  // timed_out when `deadline` came first.
  awaitable<error_code> connect(std::string ip, unsigned short port, clock::time_point deadline);
  // Sends all of `bytes` (kept by the caller until the end); timed_out when `deadline` came
  // first, and part of them may then have gone out.
  awaitable<error_code> send(std::string_view bytes, clock::time_point deadline);
  // Receives 1 to `cap` bytes into `buf` (kept by the caller until the end) and sets `n`; eof at
  // the end of the stream, timed_out when `deadline` came first.
  awaitable<error_code> receive(char* buf, std::size_t cap, clock::time_point deadline, std::size_t& n);

  // An error in words: "EOF" at the end of the stream, the system's description otherwise
  // ("Connection refused", "Connection timed out").
  static std::string text(const error_code& ec);

 private:
  asio::ip::tcp::socket sock_;
};

}  // namespace kelva
