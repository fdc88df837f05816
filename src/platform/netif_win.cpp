// The interface list on Windows (netif.cpp: Linux).
#ifdef _WIN32
#include "platform/netif_win.h"

#include <cstdint>
#include <string>
#include <system_error>

#include <boost/system/error_code.hpp>

#include "platform/winstr.h"

namespace kelva {

namespace {

// The system's adapter list in a buffer of its own, aligned for IP_ADAPTER_ADDRESSES.
std::vector<std::uint64_t> adapterList() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint64_t> buf;
  // The list may grow between the call that sizes it and the one that fills it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    buf.assign(size / sizeof(std::uint64_t) + 1, 0);
    const ULONG rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                          reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_SUCCESS) return buf;
    if (rc == ERROR_NO_DATA) return {};
    if (rc != ERROR_BUFFER_OVERFLOW || attempt == 3)
      throw std::system_error(boost::system::error_code(static_cast<int>(rc), boost::system::system_category()),
                              "route ip+net");
  }
  return {};
}

const IP_ADAPTER_ADDRESSES* firstAdapter(const std::vector<std::uint64_t>& buf) {
  return buf.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data());
}

// "a.b.c.d" or the IPv6 text; empty for other families.
std::string addressText(const SOCKET_ADDRESS& a) {
  if (!a.lpSockaddr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (a.lpSockaddr->sa_family == AF_INET && a.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    const auto* b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(a.lpSockaddr)->sin_addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  }
  if (a.lpSockaddr->sa_family == AF_INET6 && a.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    in6_addr v6 = reinterpret_cast<const sockaddr_in6*>(a.lpSockaddr)->sin6_addr;
    if (inet_ntop(AF_INET6, &v6, text, sizeof text)) return text;
  }
  return {};
}

bool broadcastCapable(IFTYPE type) {
  return type != IF_TYPE_SOFTWARE_LOOPBACK && type != IF_TYPE_PPP && type != IF_TYPE_TUNNEL;
}

}  // namespace

std::vector<NetIface> interfacesOf(const IP_ADAPTER_ADDRESSES* first) {
  std::vector<NetIface> out;
  for (const auto* a = first; a; a = a->Next) {
    NetIface i;
    i.name = a->FriendlyName ? utf8(a->FriendlyName) : std::string();
    i.up = a->OperStatus == IfOperStatusUp;
    i.broadcast = broadcastCapable(a->IfType);
    for (const auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      std::string text = addressText(u->Address);
      if (!text.empty()) i.cidrs.push_back(text + "/" + std::to_string(u->OnLinkPrefixLength));
    }
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<NetIface> listInterfaces() { return interfacesOf(firstAdapter(adapterList())); }

}  // namespace kelva
#endif  // _WIN32
