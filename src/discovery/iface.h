#pragma once
// The workstation's IPv4 interface addresses and the broadcast address of a network.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "platform/netif.h"

namespace kelva {

// The entries of `ifaces` that the page may choose: up and broadcast-capable interfaces, each
// IPv4 address (IPv4-mapped included) with the interface's name, in reported order.
std::vector<ifaceAddress> ifaceAddressesOf(const std::vector<NetIface>& ifaces);

// The same over the live system; ends the program when the list cannot be read.
std::vector<ifaceAddress> getIfaceAddresss();

// An IPv4 network: host address bytes and mask bytes.
struct ipv4Net {
  std::array<std::uint8_t, 4> ip{};    // as written
  std::array<std::uint8_t, 4> mask{};
  int prefix = 0;
  std::array<std::uint8_t, 4> network() const {
    std::array<std::uint8_t, 4> n{};
    for (int i = 0; i < 4; ++i) n[i] = ip[i] & mask[i];
    return n;
  }
};

// Parses "a.b.c.d/n" (IPv4, or an IPv4-mapped IPv6 address with n counted over 128 bits).
std::optional<ipv4Net> parseCidr4(const std::string& text);

// Parses an IPv4 address in dotted decimal, or an IPv4-mapped IPv6 text.
std::optional<std::array<std::uint8_t, 4>> parseIp4(const std::string& text);

// network OR NOT mask, as dotted decimal.
std::string getBroadcastIp(const std::array<std::uint8_t, 4>& network, const std::array<std::uint8_t, 4>& mask);

std::string dotted(const std::array<std::uint8_t, 4>& b);

// The reply to "getAddressList": {"Cmd":"addressList","Data":[...]|null}, compact.
std::string addressListMsg(const std::vector<ifaceAddress>& list);

}  // namespace kelva
