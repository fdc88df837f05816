#include "sshKey/conn.h"

#include <boost/asio/write.hpp>

namespace kelva {

using asio::ip::tcp;

switchConn::switchConn() : sock_(ioLoop::context()) {}

switchConn::~switchConn() {
  if (sock_.is_open()) ioLoop::closeNow(sock_);
}

namespace {
// What an operation with a deadline ended with: its own error, or timed_out for the deadline.
template <class Result>
boost::system::error_code endOf(const std::optional<Result>& got) {
  return got ? std::get<0>(*got) : boost::system::error_code(asio::error::timed_out);
}
}  // namespace

awaitable<switchConn::error_code> switchConn::connect(std::string ip, unsigned short port, clock::time_point deadline) {
  const std::string addrText = std::move(ip);
  error_code ec;
  const auto addr = asio::ip::make_address(addrText, ec);
  if (ec) co_return ec;
  const tcp::endpoint ep(addr, port);
  auto connecting = untilDeadline(sock_.async_connect(ep, asio::deferred), deadline);
  const auto got = co_await std::move(connecting);
  co_return endOf(got);
}

awaitable<switchConn::error_code> switchConn::send(std::string_view bytes, clock::time_point deadline) {
  auto writing = untilDeadline(asio::async_write(sock_, asio::buffer(bytes.data(), bytes.size()), asio::deferred), deadline);
  const auto got = co_await std::move(writing);
  co_return endOf(got);
}

awaitable<switchConn::error_code> switchConn::receive(char* buf, std::size_t cap, clock::time_point deadline,
                                                      std::size_t& n) {
  n = 0;
  auto reading = untilDeadline(sock_.async_read_some(asio::buffer(buf, cap), asio::deferred), deadline);
  const auto got = co_await std::move(reading);
  if (got && !std::get<0>(*got)) n = std::get<1>(*got);
  co_return endOf(got);
}

std::string switchConn::text(const error_code& ec) { return ec == asio::error::eof ? "EOF" : ec.message(); }

}  // namespace kelva
