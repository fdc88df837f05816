#include "discovery/groupsock.h"

#include <system_error>

#include "discovery/iface.h"
#include "discovery/protocol.h"
#include "platform/co.h"
#include "platform/udpopen.h"

namespace kelva {

namespace {
// Room for the answers of a few hundred devices arriving at once (the system may cap it).
constexpr int kReceiveBuffer = 1 << 20;
}  // namespace

std::optional<std::string> groupIfaceAddressIn(const std::vector<NetIface>& ifaces, const ifaceAddress& sel,
                                               std::string& err) {
  for (const auto& i : ifaces) {
    if (i.name != sel.Name) continue;
    const auto wanted = parseCidr4(sel.IpNet);
    std::optional<std::string> first;
    for (const auto& cidr : i.cidrs) {
      const auto a = parseCidr4(cidr);
      if (!a) continue;
      if (wanted && a->ip == wanted->ip) return dotted(a->ip);
      if (!first) first = dotted(a->ip);
    }
    if (first) return first;
    err = "route ip+net: no IPv4 address on " + sel.Name;
    return std::nullopt;
  }
  err = "route ip+net: no such network interface";
  return std::nullopt;
}

std::optional<std::string> groupIfaceAddress(const ifaceAddress& sel, std::string& err) {
  try {
    return groupIfaceAddressIn(listInterfaces(), sel, err);
  } catch (const std::system_error& e) {
    err = e.what();
    return std::nullopt;
  }
}

std::string openGroupSocket(BlockingUdp& sock, const std::string& ifaceIp) {
  return sock.openGroup(kGroupAddress, ifaceIp, kReceiveBuffer).error;
}

namespace {
// The interface a group socket goes out on for `sel`: its address, or empty for the system's
// choice.
std::string groupIfaceFor(const std::shared_ptr<const ifaceAddress>& sel) {
  if (!sel) return {};
  std::string ignored;
  return groupIfaceAddress(*sel, ignored).value_or("");  // not found: the system's choice
}
}  // namespace

boost::asio::awaitable<std::string> groupSend(std::shared_ptr<const ifaceAddress> sel, std::string datagram) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  const std::string ifaceIp = groupIfaceFor(sel);
  ip::address_v4 iface = ip::address_v4::any();
  if (!ifaceIp.empty()) iface = ip::make_address_v4(ifaceIp, ec);
  if (ec) co_return ec.message();
  const auto group = ip::make_address_v4(kGroupAddress);
  ip::udp::socket sock(co_await boost::asio::this_coro::executor);
  if (ec = openGroup(sock, group, iface, kReceiveBuffer); ec) co_return ec.message();
  auto [sent, n] = co_await sock.async_send_to(boost::asio::buffer(datagram), ip::udp::endpoint(group, kDevicePort), asTuple);
  co_return sent ? sent.message() : std::string();
}

std::string sendToGroup(const std::shared_ptr<const ifaceAddress>& sel, const std::string& datagram) {
  const std::string ifaceIp = groupIfaceFor(sel);
  BlockingUdp sock;
  if (auto err = openGroupSocket(sock, ifaceIp); !err.empty()) return err;
  return sock.sendTo(datagram.data(), datagram.size(), kGroupAddress, kDevicePort).error;
}

}  // namespace kelva
