#pragma once
// The group socket of the device control protocol (module-internal).
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "platform/netif.h"

namespace kelva {

// The IPv4 address by which a group socket names the interface of the selected address: the
// selected address itself when the interface of that name holds it, otherwise the interface's
// first IPv4 address. Nothing, with `err` set, when no interface has that name (or it has no
// IPv4 address).
std::optional<std::string> groupIfaceAddressIn(const std::vector<NetIface>& ifaces, const ifaceAddress& sel,
                                               std::string& err);
// The same over the live system.
std::optional<std::string> groupIfaceAddress(const ifaceAddress& sel, std::string& err);

// Opens `sock` (a socket of the loop) as a group socket: UDP IPv4 bound to 0.0.0.0 and a port
// the system picks, member of 239.192.0.94 on the interface with the address `iface`, that
// interface as the outgoing multicast interface, multicast loopback off, broadcast allowed, a
// 1 MiB receive buffer. With `iface` 0.0.0.0 the system chooses the interface for both. Loop.
boost::system::error_code openGroupSocket(boost::asio::ip::udp::socket& sock, const boost::asio::ip::address_v4& iface);

}  // namespace kelva
