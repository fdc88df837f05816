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
      // Only the addresses are compared, so a changed prefix length still matches.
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
    // Listing the interfaces can throw; the caller gets the error's text instead.
    return groupIfaceAddressIn(listInterfaces(), sel, err);
  } catch (const std::system_error& e) {
    err = e.what();
    return std::nullopt;
  }
}

boost::system::error_code openGroupSocket(boost::asio::ip::udp::socket& sock, const boost::asio::ip::address_v4& iface) {
  return openGroup(sock, boost::asio::ip::make_address_v4(kGroupAddress), iface, kReceiveBuffer);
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

boost::asio::awaitable<std::string> groupSend(std::shared_ptr<const ifaceAddress> selected, std::string bytes) {
  namespace ip = boost::asio::ip;
  const std::shared_ptr<const ifaceAddress> sel = std::move(selected);
  const std::string datagram = std::move(bytes);
  boost::system::error_code ec;
  const std::string ifaceIp = groupIfaceFor(sel);
  ip::address_v4 iface = ip::address_v4::any();
  if (!ifaceIp.empty()) iface = ip::make_address_v4(ifaceIp, ec);
  if (ec) co_return ec.message();
  ip::udp::socket sock(co_await boost::asio::this_coro::executor);
  if (ec = openGroupSocket(sock, iface); ec) co_return ec.message();
  const ip::udp::endpoint to(ip::make_address_v4(kGroupAddress), kDevicePort);
  auto [sent, n] = co_await sock.async_send_to(boost::asio::buffer(datagram), to, asTuple);
  co_return sent ? sent.message() : std::string();
}

}  // namespace kelva
