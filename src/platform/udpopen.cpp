#include "platform/udpopen.h"

#include <boost/asio/ip/multicast.hpp>

namespace kelva {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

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

}  // namespace kelva
