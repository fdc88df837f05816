#pragma once
// The group socket of the device control protocol (module-internal; pulls in Asio).
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string>

namespace kelva {

// Opens `sock` as a group socket: UDP IPv4 bound to 0.0.0.0 and a port the system picks,
// member of `group` on the interface with index `ifindex`, that interface as the outgoing
// multicast interface, multicast loopback off, broadcast allowed. With `ifindex` 0 the system
// chooses the interface for both. Returns the error's text, empty on success.
std::string openGroupSocket(boost::asio::ip::udp::socket& sock, const boost::asio::ip::address_v4& group, unsigned ifindex);

}  // namespace kelva
