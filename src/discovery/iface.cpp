/*
 * Parses IPv4 addresses and CIDR texts, and builds from the system's interfaces the address list
 * offered to the page. The parsers answer malformed text with nothing instead of throwing, and the
 * list uses the CIDR parser as its filter, so its entries can be parsed again later. IPv4-mapped
 * IPv6 forms are reduced to their four bytes.
 */
#include "discovery/iface.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/pagemsg.h"
#include "platform/log.h"

namespace kelva {

std::optional<std::array<std::uint8_t, 4>> parseIp4(const std::string& text) {
  // No zones; and no zero byte, at which the address parser would stop reading.
  if (text.find_first_of(std::string_view("%\0", 2)) != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return a.to_v4().to_bytes();
  auto v6 = a.to_v6();
  if (!v6.is_v4_mapped()) return std::nullopt;
  return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
}

std::optional<ipv4Net> parseCidr4(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string addr = text.substr(0, slash), bits = text.substr(slash + 1);
  if (addr.find('\0') != std::string::npos) return std::nullopt;  // the address parser would stop there
  // Digits only, and at most three of them, so std::stoi below can neither throw nor overflow.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // "0" is accepted, "024" is not.
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  int n = std::stoi(bits);
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(addr, ec);
  if (ec) return std::nullopt;
  ipv4Net net;
  if (a.is_v4()) {
    if (n > 32) return std::nullopt;
    net.ip = a.to_v4().to_bytes();
  } else {
    // An IPv4-mapped address in CIDR form counts its prefix over all 128 bits.
    if (!a.to_v6().is_v4_mapped() || n > 128 || n < 96) return std::nullopt;
    net.ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_bytes();
    n -= 96;
  }
  net.prefix = n;
  for (int i = 0; i < 4; ++i) {
    // Each byte takes up to 8 of the prefix bits. A prefix of 20 gives 8, 8, 4 and 0, and shifting
    // 0xFF00 by these leaves the low bytes 255, 255, 240 and 0.
    int bitsHere = std::clamp(n - 8 * i, 0, 8);
    net.mask[i] = static_cast<std::uint8_t>(0xFF00 >> bitsHere);
  }
  return net;
}

std::string dotted(const std::array<std::uint8_t, 4>& b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

std::string getBroadcastIp(const std::array<std::uint8_t, 4>& network, const std::array<std::uint8_t, 4>& mask) {
  std::array<std::uint8_t, 4> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(network[i] | static_cast<std::uint8_t>(~mask[i]));
  return dotted(b);
}

std::vector<ifaceAddress> ifaceAddressesOf(const std::vector<NetIface>& ifaces) {
  std::vector<ifaceAddress> out;
  for (const auto& i : ifaces) {
    // Interfaces that are down or cannot broadcast are left out, and so are addresses that are not
    // IPv4.
    if (!i.up || !i.broadcast) continue;
    for (const auto& c : i.cidrs)
      if (parseCidr4(c)) out.push_back({i.name, c});
  }
  return out;
}

std::vector<ifaceAddress> getIfaceAddresss() {
  try {
    return ifaceAddressesOf(listInterfaces());
  } catch (const std::system_error& e) {
    logLine(std::string("No network interface found") + e.what());
    // A failed listing ends the process here, whereas groupIfaceAddress reports the same exception
    // as text.
    endProcess(1);
  }
}

std::string addressListMsg(const std::vector<ifaceAddress>& list) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& a : list) entries.emplace_back(a.Name, a.IpNet);
  return toPage::addressList(entries);
}

}  // namespace kelva
