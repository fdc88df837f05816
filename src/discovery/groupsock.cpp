/*
 * Opens the multicast socket for device commands and sends single datagrams through it. The
 * selected interface is looked up by name in a fresh listing for every send, so an address that
 * changed since the selection is picked up. Lookup failures come back as text, not as exceptions.
 */
#include "discovery/groupsock.h"

#include <system_error>

#include "discovery/iface.h"
#include "discovery/protocol.h"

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

std::string openGroupSocket(BlockingUdp& sock, const std::string& ifaceIp) {
  return sock.openGroup(kGroupAddress, ifaceIp, kReceiveBuffer).error;
}

std::string sendToGroup(const std::shared_ptr<const ifaceAddress>& sel, const std::string& datagram) {
  std::string ifaceIp;
  if (sel) {
    std::string ignored;
    ifaceIp = groupIfaceAddress(*sel, ignored).value_or("");  // not found: the system's choice
  }
  BlockingUdp sock;
  if (auto err = openGroupSocket(sock, ifaceIp); !err.empty()) return err;
  return sock.sendTo(datagram.data(), datagram.size(), kGroupAddress, kDevicePort).error;
}

}  // namespace kelva
