#pragma once
// The interface list on Windows, from the adapter list of GetAdaptersAddresses.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/netif.h"

namespace kelva {

// The interfaces of an adapter list as GetAdaptersAddresses gives it, in its order: the
// adapter's friendly name; up when its operational state is up; broadcast-capable unless it is
// a loopback, point-to-point or tunnel adapter (as Linux flags those); every unicast address
// as "address/on-link prefix length".
std::vector<NetIface> interfacesOf(const IP_ADAPTER_ADDRESSES* first);

}  // namespace kelva
#endif  // _WIN32
