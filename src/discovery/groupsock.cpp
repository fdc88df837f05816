#include "discovery/groupsock.h"

#ifndef _WIN32  // TEMPORARY guard until the shared socket helper lands
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <cerrno>

#include "discovery/discovery.h"
#include "discovery/protocol.h"
#include "platform/netif.h"

namespace kelva {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
// Room for the answers of a few hundred devices arriving at once (the system may cap it).
constexpr int kReceiveBuffer = 1 << 20;

std::string lastError() { return boost::system::error_code(errno, boost::system::system_category()).message(); }
}  // namespace

std::string openGroupSocket(udp::socket& sock, const asio::ip::address_v4& group, unsigned ifindex) {
  boost::system::error_code ec;
  sock.open(udp::v4(), ec);
  if (!ec) sock.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) sock.set_option(asio::ip::multicast::enable_loopback(false), ec);
  if (!ec) sock.set_option(asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return ec.message();
#ifdef _WIN32  // TEMPORARY guard: join and send by the interface's own IPv4 address
  asio::ip::address_v4 iface = asio::ip::address_v4::any();
  if (ifindex != 0)
    for (const auto& i : listInterfaces()) {
      std::string ignored;
      if (ifaceIndex(i.name, ignored) != ifindex) continue;
      for (const auto& c : i.cidrs) {
        auto a = asio::ip::make_address(c.substr(0, c.find('/')), ec);
        if (!ec && a.is_v4()) {
          iface = a.to_v4();
          break;
        }
      }
    }
  ec.clear();
  sock.set_option(asio::ip::multicast::join_group(group, iface), ec);
  if (!ec && ifindex != 0) sock.set_option(asio::ip::multicast::outbound_interface(iface), ec);
  if (ec) return ec.message();
#else
  // By interface index, which Asio's options (by interface address) cannot express.
  ip_mreqn m{};
  m.imr_multiaddr.s_addr = htonl(group.to_uint());
  m.imr_address.s_addr = htonl(INADDR_ANY);
  m.imr_ifindex = static_cast<int>(ifindex);
  if (setsockopt(sock.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return lastError();
  if (ifindex != 0) {
    m.imr_multiaddr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(sock.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) return lastError();
  }
#endif
  return {};
}

std::string sendToGroup(const std::shared_ptr<const ifaceAddress>& sel, const std::string& datagram) {
  unsigned ifindex = 0;
  if (sel) {
    std::string ignored;
    ifindex = ifaceIndex(sel->Name, ignored).value_or(0);  // not found: the system's default
  }
  boost::system::error_code ec;
  auto group = asio::ip::make_address_v4(kGroupAddress, ec);
  if (ec) return ec.message();
  asio::io_context ctx;
  udp::socket sock(ctx);
  if (auto err = openGroupSocket(sock, group, ifindex); !err.empty()) return err;
  sock.send_to(asio::buffer(datagram), udp::endpoint(group, kDevicePort), 0, ec);
  if (ec) return ec.message();
  return {};
}

}  // namespace kelva
