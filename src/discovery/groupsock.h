#pragma once
// The group socket of the device control protocol (module-internal).
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "platform/blocksock.h"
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

// Opens `sock` as a group socket: UDP IPv4 bound to 0.0.0.0 and a port the system picks,
// member of 239.192.0.94 on the interface with the address `ifaceIp`, that interface as the
// outgoing multicast interface, multicast loopback off, broadcast allowed, a 1 MiB receive
// buffer. With an empty `ifaceIp` the system chooses the interface for both. Returns the
// error's text, empty on success.
std::string openGroupSocket(BlockingUdp& sock, const std::string& ifaceIp);

// Loop: one datagram to 239.192.0.94:5055 from a group socket made on the interface of `sel`
// (or without an interface when its name cannot be found or `sel` is null), as sendToGroup does
// for the blocking code. Gives the error's text, empty on success.
boost::asio::awaitable<std::string> groupSend(std::shared_ptr<const ifaceAddress> sel, std::string datagram);

}  // namespace kelva
