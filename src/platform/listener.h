#pragma once
// The address option of a listening socket, which differs by system.
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

namespace kelva {

// Keeps the acceptor's port to this one listener (call after open, before bind). Windows:
// SO_EXCLUSIVEADDRUSE, since its SO_REUSEADDR would let a second program bind the same port and
// take connections away. Elsewhere: SO_REUSEADDR, which lets a restarted program listen while old
// connections linger and never lets two listeners share the port.
inline void exclusivePort(boost::asio::ip::tcp::acceptor& acc, boost::system::error_code& ec) {
#ifdef _WIN32
  struct exclusiveAddressUse {  // Asio's SettableSocketOption
    int value = 1;
    int level(const boost::asio::ip::tcp&) const { return SOL_SOCKET; }
    int name(const boost::asio::ip::tcp&) const { return SO_EXCLUSIVEADDRUSE; }
    const void* data(const boost::asio::ip::tcp&) const { return &value; }
    std::size_t size(const boost::asio::ip::tcp&) const { return sizeof value; }
  };
  acc.set_option(exclusiveAddressUse{}, ec);
#else
  acc.set_option(boost::asio::socket_base::reuse_address(true), ec);
#endif
}

}  // namespace kelva
