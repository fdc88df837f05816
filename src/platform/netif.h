#pragma once
// The operating system's view of the network interfaces.
#include <optional>
#include <string>
#include <vector>

namespace kelva {

struct NetIface {
  std::string name;
  bool up = false;
  bool broadcast = false;
  // Each address with its prefix length ("192.168.1.10/24", "fe80::1/64"), in reported order.
  std::vector<std::string> cidrs;
};

// The interfaces in the order the system reports them. Throws std::system_error when the
// list cannot be read.
std::vector<NetIface> listInterfaces();

// The index of the interface of that name, or nothing with `err` set to the error's text.
std::optional<unsigned> ifaceIndex(const std::string& name, std::string& err);

}  // namespace kelva
