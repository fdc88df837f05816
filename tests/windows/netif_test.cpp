// The Windows interface list: adapter records as GetAdaptersAddresses gives them, and the live
// system (under Wine in the test bed's workstation namespace, whose interface the runner names).
#include "platform/netif_win.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "../unit/loopkit.h"
#include "discovery/groupsock.h"
#include "discovery/iface.h"

namespace kelva {
namespace {

// Owns adapter records linked the way GetAdaptersAddresses links them.
class AdapterList {
 public:
  struct Address {
    const char* text;  // IPv4 or IPv6
    unsigned prefix;
  };

  // Appends one adapter and links it behind the previous one, returning the list so calls can be
  // chained. The name is stored as a pointer, not copied, so it must outlive the list; the string
  // literals used here do. An empty addrs leaves FirstUnicastAddress null.
  AdapterList& add(const wchar_t* name, IFTYPE type, IF_OPER_STATUS status, std::vector<Address> addrs) {
    // emplace_back() zero-initialises the record, so Next and the fields not set below start out
    // null or 0.
    auto& a = adapters_.emplace_back();
    a.Length = sizeof a;
    // Counts from 1, since the new record is already included in size().
    a.IfIndex = static_cast<DWORD>(adapters_.size());
    a.FriendlyName = const_cast<wchar_t*>(name);
    a.IfType = type;
    a.OperStatus = status;
    // Points at the link to fill next: first the adapter's head pointer, then the Next of the
    // latest address. This keeps the addresses in the order given without a special case for the
    // first.
    IP_ADAPTER_UNICAST_ADDRESS** tail = &a.FirstUnicastAddress;
    for (const auto& x : addrs) {
      auto& u = unicast_.emplace_back();
      u.Length = sizeof u;
      u.OnLinkPrefixLength = static_cast<UINT8>(x.prefix);
      auto& sa = sockaddrs_.emplace_back();
      // The text itself decides the family: whatever does not parse as IPv4, such as "fe80::1",
      // must parse as IPv6 or the test fails.
      if (inet_pton(AF_INET, x.text, &reinterpret_cast<sockaddr_in&>(sa).sin_addr) == 1) {
        sa.ss_family = AF_INET;
        u.Address.iSockaddrLength = sizeof(sockaddr_in);
      } else {
        EXPECT_EQ(inet_pton(AF_INET6, x.text, &reinterpret_cast<sockaddr_in6&>(sa).sin6_addr), 1) << x.text;
        sa.ss_family = AF_INET6;
        u.Address.iSockaddrLength = sizeof(sockaddr_in6);
      }
      u.Address.lpSockaddr = reinterpret_cast<sockaddr*>(&sa);
      *tail = &u;
      tail = &u.Next;
    }
    // The new record is at size() - 1, so its predecessor is at size() - 2; the first adapter has
    // none.
    if (adapters_.size() > 1) adapters_[adapters_.size() - 2].Next = &a;
    return *this;
  }
  // Null for an empty list; otherwise the pointer is good only while this object lives.
  const IP_ADAPTER_ADDRESSES* first() const { return adapters_.empty() ? nullptr : &adapters_.front(); }

 private:
  // Deques, because growing one at the end leaves existing elements where they are. The records
  // point at each other across these three containers, and a vector's reallocation would leave
  // those pointers dangling.
  std::deque<IP_ADAPTER_ADDRESSES> adapters_;
  std::deque<IP_ADAPTER_UNICAST_ADDRESS> unicast_;
  std::deque<sockaddr_storage> sockaddrs_;
};

TEST(WindowsInterfaces, AdapterRecordsBecomeInterfaces) {
  AdapterList list;
  // Covers each interface type with its expected broadcast flag: true for Ethernet and 802.11,
  // even when down, false for loopback, PPP and tunnel. The last adapter has a non-ASCII name and
  // no addresses.
  list.add(L"Ethernet", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {{"192.168.1.10", 24}, {"fe80::1", 64}, {"10.0.0.5", 8}})
      .add(L"Loopback Pseudo-Interface 1", IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {{"127.0.0.1", 8}, {"::1", 128}})
      .add(L"WLAN-Verbindung 2", IF_TYPE_IEEE80211, IfOperStatusDown, {{"172.16.0.1", 16}})
      .add(L"Einwahl", IF_TYPE_PPP, IfOperStatusUp, {{"10.64.0.2", 32}})
      .add(L"Teredo", IF_TYPE_TUNNEL, IfOperStatusUp, {{"2001::1", 32}})
      .add(L"Сеть \u00e4", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {});
  auto got = interfacesOf(list.first());
  // Must stop the test on a mismatch, because the loop below indexes want by got's size.
  ASSERT_EQ(got.size(), 6u);
  struct Want {
    const char* name;
    bool up, broadcast;
    std::vector<std::string> cidrs;
  } want[] = {
      {"Ethernet", true, true, {"192.168.1.10/24", "fe80::1/64", "10.0.0.5/8"}},
      {"Loopback Pseudo-Interface 1", true, false, {"127.0.0.1/8", "::1/128"}},
      {"WLAN-Verbindung 2", false, true, {"172.16.0.1/16"}},
      {"Einwahl", true, false, {"10.64.0.2/32"}},
      {"Teredo", true, false, {"2001::1/32"}},
      {"\xd0\xa1\xd0\xb5\xd1\x82\xd1\x8c \xc3\xa4", true, true, {}},  // UTF-8
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].up, want[i].up) << want[i].name;
    EXPECT_EQ(got[i].broadcast, want[i].broadcast) << want[i].name;
    EXPECT_EQ(got[i].cidrs, want[i].cidrs) << want[i].name;
  }
}

// Each adapter but two fails one condition: the loopback is not broadcast, "Ethernet" is down,
// "WLAN" has only IPv6. "Ethernet 2" loses fe80::5 but yields one entry for each of its two IPv4
// addresses.
TEST(WindowsInterfaces, PageSeesUpBroadcastIpv4InSystemOrder) {
  AdapterList list;
  list.add(L"Loopback Pseudo-Interface 1", IF_TYPE_SOFTWARE_LOOPBACK, IfOperStatusUp, {{"127.0.0.1", 8}})
      .add(L"Ethernet 2", IF_TYPE_ETHERNET_CSMACD, IfOperStatusUp, {{"fe80::5", 64}, {"10.77.0.1", 24}, {"10.78.0.1", 16}})
      .add(L"Ethernet", IF_TYPE_ETHERNET_CSMACD, IfOperStatusDown, {{"192.168.1.10", 24}})
      .add(L"WLAN", IF_TYPE_IEEE80211, IfOperStatusUp, {{"fe80::9", 64}})
      .add(L"WLAN 2", IF_TYPE_IEEE80211, IfOperStatusUp, {{"172.16.5.9", 30}});
  using Entries = std::vector<std::pair<std::string, std::string>>;
  Entries got;
  for (const auto& a : ifaceAddressesOf(interfacesOf(list.first()))) got.emplace_back(a.Name, a.IpNet);
  EXPECT_EQ(got, (Entries{{"Ethernet 2", "10.77.0.1/24"}, {"Ethernet 2", "10.78.0.1/16"}, {"WLAN 2", "172.16.5.9/30"}}));

  EXPECT_TRUE(interfacesOf(nullptr).empty());
  // With no interfaces, Data is null rather than an empty array.
  EXPECT_EQ(addressListMsg(ifaceAddressesOf(interfacesOf(nullptr))), R"({"Cmd":"addressList","Data":null})");
}

// The runner (tests/lib/wine-run.js) names the namespace's one interface; elsewhere these skip.
struct LiveNet {
  std::string iface, cidr;
};
LiveNet liveNet() {
  const char* i = std::getenv("KELVA_TEST_IFACE");
  const char* c = std::getenv("KELVA_TEST_CIDR");
  // An unset variable becomes an empty string, as std::string cannot be built from a null pointer;
  // the tests skip on an empty iface.
  return {i ? i : "", c ? c : ""};
}

TEST(WindowsInterfaces, LiveListHoldsOnlyTheNamespaceInterface) {
  const auto live = liveNet();
  if (live.iface.empty()) GTEST_SKIP() << "needs the test bed's namespace (tests/lib/wine-run.js)";
  const auto all = listInterfaces();
  bool sawLoopback = false;
  for (const auto& i : all) {
    std::string text = i.name + (i.up ? " up" : " down") + (i.broadcast ? " broadcast" : "");
    for (const auto& c : i.cidrs) text += " " + c;
    std::cout << "adapter: " << text << "\n";
    // Keeps a hit from any earlier address or adapter.
    for (const auto& c : i.cidrs) sawLoopback = sawLoopback || (c == "127.0.0.1/8" && !i.broadcast);
  }
  EXPECT_TRUE(sawLoopback) << "the loopback adapter is reported, as not broadcast-capable";
  const auto page = ifaceAddressesOf(all);
  // Fatal, since page[0] is read next.
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].Name, live.iface);
  EXPECT_EQ(page[0].IpNet, live.cidr);
}

// The group socket names the selected interface by its own address, as Windows' sockets take it:
// joined and sending on the namespace's interface.
TEST(WindowsInterfaces, LiveGroupSocketOnTheSelectedInterface) {
  const auto live = liveNet();
  if (live.iface.empty()) GTEST_SKIP() << "needs the test bed's namespace (tests/lib/wine-run.js)";
  std::string err;
  const auto ip = groupIfaceAddress({live.iface, live.cidr}, err);
  ASSERT_TRUE(ip) << err;
  EXPECT_EQ(*ip, live.cidr.substr(0, live.cidr.find('/')));
  // Opened on the loop, as the scan opens its sockets.
  const auto opened = loopkit::call([&] {
    boost::asio::ip::udp::socket sock(ioLoop::context());
    const auto ec = openGroupSocket(sock, boost::asio::ip::make_address_v4(*ip));
    boost::system::error_code ignored;
    const unsigned short port = ec ? 0 : sock.local_endpoint(ignored).port();
    ioLoop::closeNow(sock);
    return std::make_pair(ec, port);
  });
  EXPECT_FALSE(opened.first) << opened.first.message();
  EXPECT_NE(opened.second, 0);
  EXPECT_FALSE(groupIfaceAddress({"no such adapter", live.cidr}, err));
  EXPECT_EQ(err, "route ip+net: no such network interface");
}

}  // namespace
}  // namespace kelva
