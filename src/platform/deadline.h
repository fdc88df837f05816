#pragma once
// Blocking socket operations with a deadline: the operation runs asynchronously on the
// socket's own (private) io_context until it completes or the deadline passes, and is then
// cancelled. Every read with a time limit in the program goes through here.
#include <boost/asio.hpp>
#include <chrono>
#include <string>

namespace kelva {

namespace asio = boost::asio;

// `start` is called with a completion handler (error_code, size_t) and starts one asynchronous
// operation on `sock`, whose executor must be a private io_context that nothing else runs.
// On expiry `ec` is asio::error::timed_out.
template <class Socket, class Start>
std::size_t withDeadline(Socket& sock, std::chrono::steady_clock::time_point deadline,
                         boost::system::error_code& ec, Start start) {
  auto& ctx = static_cast<asio::io_context&>(sock.get_executor().context());
  ctx.restart();
  bool done = false;
  std::size_t n = 0;
  start([&](const boost::system::error_code& e, std::size_t k) {
    ec = e;
    n = k;
    done = true;
  });
  ctx.run_until(deadline);
  if (!done) {
    boost::system::error_code ignored;
    sock.cancel(ignored);
    ctx.restart();
    ctx.run();
    if (ec == asio::error::operation_aborted) ec = asio::error::timed_out;
  }
  return n;
}

// Opens `sock` as an IPv4 UDP socket connected to ip:port (ip in dotted decimal): every packet
// goes there, and only datagrams from there are read.
inline boost::system::error_code connectUdp4(asio::ip::udp::socket& sock, const std::string& ip, unsigned short port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(ip, ec);
  if (!ec) sock.open(asio::ip::udp::v4(), ec);
  if (!ec) sock.connect(asio::ip::udp::endpoint(addr, port), ec);
  return ec;
}

}  // namespace kelva
