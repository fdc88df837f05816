// The interface list on Linux and other POSIX systems (netif_win.cpp: Windows).
#ifndef _WIN32
#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kelva {

namespace {
int prefixLen(const sockaddr* mask) {
  if (!mask) return 0;
  int n = 0;
  const unsigned char* b = nullptr;
  size_t len = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    len = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    len = 16;
  }
  for (size_t i = 0; i < len; ++i) n += std::popcount(static_cast<unsigned>(b[i]));
  return n;
}
}  // namespace

std::vector<NetIface> listInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) throw std::system_error(errno, std::generic_category(), "route ip+net");
  std::vector<NetIface> out;
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    auto it = std::find_if(out.begin(), out.end(), [&](const NetIface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      out.push_back(NetIface{a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_BROADCAST) != 0, {}});
      it = out.end() - 1;
    }
    if (!a->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    else if (a->ifa_addr->sa_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    it->cidrs.push_back(std::string(text) + "/" + std::to_string(prefixLen(a->ifa_netmask)));
  }
  freeifaddrs(head);
  return out;
}

}  // namespace kelva
#endif  // !_WIN32
