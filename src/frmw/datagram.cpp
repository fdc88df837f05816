#include "frmw/datagram.h"

#include <algorithm>

#include "platform/co.h"

namespace kelva {

using asio::ip::udp;
using boost::system::error_code;

error_code openConnected(udp::socket& sock, const std::string& ip, unsigned short port) {
  error_code ec;
  const udp::endpoint peer(asio::ip::make_address_v4(ip, ec), port);
  if (!ec) sock.open(udp::v4(), ec);
  if (!ec) sock.connect(peer, ec);
  // A datagram the system takes at once then goes without a turn of the loop.
  if (!ec) sock.non_blocking(true, ec);
  return ec;
}

awaitable<error_code> sendDatagram(udp::socket& sock, const void* data, std::size_t n) {
  error_code ec;
  sock.send(asio::buffer(data, n), 0, ec);
  if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  const auto [later, ignored] = co_await sock.async_send(asio::buffer(data, n), asTuple);
  co_return later;
}

awaitable<received> receiveUntil(udp::socket& sock, std::vector<unsigned char>& whole, std::size_t cap,
                                 std::chrono::steady_clock::time_point deadline) {
  // Named before the co_await: gcc 12 mishandles temporaries in a co_await's operand.
  auto receive = sock.async_receive(asio::buffer(whole), asio::deferred);
  auto limited = untilDeadline(std::move(receive), deadline);
  const auto got = co_await std::move(limited);
  if (!got) co_return received{asio::error::timed_out, 0};
  const auto [ec, n] = *got;
  co_return received{ec, ec ? 0 : std::min(n, cap)};
}

}  // namespace kelva
