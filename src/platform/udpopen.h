#pragma once
// Opening a UDP socket of the I/O loop as a member of a multicast group, the same way on both
// systems (the scan, the device commands, service mode).
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kelva {

// Opens `s` bound to 0.0.0.0 and a port the system picks, with broadcast allowed, multicast
// loopback off and a receive buffer of `receiveBuffer` bytes (the system may cap it), as a member
// of `group` on the interface with the address `iface`, which also carries the outgoing
// multicast; with `iface` 0.0.0.0 the system chooses the interface for both. On Windows an ICMP
// "port unreachable" is not reported on later receives, as elsewhere. Run it on the I/O thread.
boost::system::error_code openGroup(boost::asio::ip::udp::socket& s, const boost::asio::ip::address_v4& group,
                                    const boost::asio::ip::address_v4& iface, int receiveBuffer);

}  // namespace kelva
