#pragma once
// A UDP socket of the loop connected to one device (the reboot request, the TFTP transfer): its
// opening, one datagram out, and one datagram in with a deadline. Loop only.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace kelva {

// Opens `sock` for IPv4, connected to ip:port (ip in dotted decimal), non-blocking: every
// datagram goes there, and only datagrams from there are received.
boost::system::error_code openConnected(boost::asio::ip::udp::socket& sock, const std::string& ip, unsigned short port);

// One datagram to the connected peer: at once when the system takes it, else once it can.
boost::asio::awaitable<boost::system::error_code> sendDatagram(boost::asio::ip::udp::socket& sock, const void* data,
                                                               std::size_t n);

// How a receive ended: the datagram's length (at most the cap), or its error; timed_out when
// the deadline came first.
struct received {
  boost::system::error_code ec;
  std::size_t n = 0;
};

// Room for any IPv4 datagram, for receiveUntil.
inline std::vector<unsigned char> datagramBuffer() { return std::vector<unsigned char>(64 * 1024); }

// One datagram from the connected peer until `deadline` at the latest, read whole into `whole`
// (a datagramBuffer(): Windows reports a datagram longer than the buffer as a failure, with no
// count); only its first `cap` bytes count.
boost::asio::awaitable<received> receiveUntil(boost::asio::ip::udp::socket& sock, std::vector<unsigned char>& whole,
                                              std::size_t cap, std::chrono::steady_clock::time_point deadline);

}  // namespace kelva
