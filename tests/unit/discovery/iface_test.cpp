#include "discovery/iface.h"

#include <gtest/gtest.h>

namespace kelva {
namespace {

TEST(Iface, BroadcastAddress) {
  struct Case {
    const char* cidr;
    const char* want;
  } cases[] = {
      {"192.168.1.10/24", "192.168.1.255"},
      {"10.0.0.5/8", "10.255.255.255"},
      {"172.16.5.9/30", "172.16.5.11"},
      {"10.1.2.3/32", "10.1.2.3"},
      {"10.1.2.3/0", "255.255.255.255"},
      {"::ffff:192.168.1.10/120", "192.168.1.255"},
  };
  for (const auto& c : cases) {
    auto net = parseCidr4(c.cidr);
    ASSERT_TRUE(net) << c.cidr;
    EXPECT_EQ(getBroadcastIp(net->network(), net->mask), c.want) << c.cidr;
  }
  using namespace std::string_literals;
  for (const std::string& bad : {"192.168.1.10"s, "192.168.1.10/33"s, "fe80::1/64"s, "a.b.c.d/24"s, "1.2.3.4/"s, "1.2.3.4/x"s,
                                "1.2.3.4\0junk/24"s, "1.2.3.4/2\0"s, "1.2.3.4/0024"s, "/24"s, ""s})
    EXPECT_FALSE(parseCidr4(bad)) << testing::PrintToString(bad);
}

TEST(Iface, AddressTexts) {
  using namespace std::string_literals;
  EXPECT_EQ(parseIp4("10.77.0.5"), (std::array<std::uint8_t, 4>{10, 77, 0, 5}));
  EXPECT_EQ(parseIp4("::ffff:10.77.0.5"), (std::array<std::uint8_t, 4>{10, 77, 0, 5}));
  // The parser underneath would stop at a zero byte and read the text before it.
  for (const std::string& bad : {"10.77.0.5\0"s, "10.77.0.5\0junk"s, "10.77.0.5%1"s, "fe80::1"s, "10.77.0"s, ""s})
    EXPECT_FALSE(parseIp4(bad)) << testing::PrintToString(bad);
}

TEST(Iface, OnlyUpBroadcastIpv4Entries) {
  std::vector<NetIface> ifaces = {
      {"lo", true, false, {"127.0.0.1/8", "::1/128"}},
      {"eth0", true, true, {"192.168.1.10/24", "fe80::1/64", "10.0.0.5/8"}},
      {"eth1", false, true, {"172.16.0.1/16"}},
      {"wlan0", true, true, {"fe80::2/64"}},
      {"eth2", true, true, {"172.16.5.9/30"}},
  };
  auto got = ifaceAddressesOf(ifaces);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "eth0");
  EXPECT_EQ(got[0].IpNet, "192.168.1.10/24");
  EXPECT_EQ(got[1].Name, "eth0");
  EXPECT_EQ(got[1].IpNet, "10.0.0.5/8");
  EXPECT_EQ(got[2].Name, "eth2");
}

TEST(Iface, AddressListMessage) {
  EXPECT_EQ(addressListMsg({}), R"({"Cmd":"addressList","Data":null})");
  EXPECT_EQ(addressListMsg({{"Ethernet 2", "192.168.1.10/24"}}),
            R"({"Cmd":"addressList","Data":[{"Name":"Ethernet 2","IpNet":"192.168.1.10/24"}]})");
}

}  // namespace
}  // namespace kelva
