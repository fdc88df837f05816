#pragma once
// The operating system's view of the network interfaces.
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

}  // namespace kelva
