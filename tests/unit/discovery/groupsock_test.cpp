// Which address names the selected interface to the group socket.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "discovery/groupsock.h"
#include "../loopkit.h"
#include "platform/loop.h"

namespace kelva {
namespace {

struct groupIfaceCase {
  const char* name;
  ifaceAddress sel;
  const char* address;  // nullptr: none
  const char* err;
};

class GroupIface : public testing::TestWithParam<groupIfaceCase> {};

const std::vector<NetIface> kIfaces = {
    {"lo", true, false, {"127.0.0.1/8", "::1/128"}},
    {"eth0", true, true, {"fe80::1/64", "10.0.0.5/24", "192.168.7.20/24"}},
    {"v6only", true, true, {"fe80::2/64"}},
};

TEST_P(GroupIface, AddressOfTheSelectedInterface) {
  const auto& c = GetParam();
  std::string err;
  const auto got = groupIfaceAddressIn(kIfaces, c.sel, err);
  if (c.address) {
    ASSERT_TRUE(got) << err;
    EXPECT_EQ(*got, c.address);
  } else {
    EXPECT_FALSE(got);
    EXPECT_EQ(err, c.err);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupIface,
    testing::Values(groupIfaceCase{"SelectedAddressHeld", {"eth0", "192.168.7.20/24"}, "192.168.7.20", ""},
                    groupIfaceCase{"FirstAddressOtherwise", {"eth0", "172.16.0.1/16"}, "10.0.0.5", ""},
                    groupIfaceCase{"SelectionNotIpv4", {"lo", "::1/128"}, "127.0.0.1", ""},
                    groupIfaceCase{"NoIpv4Address", {"v6only", "10.0.0.5/24"}, nullptr,
                                   "route ip+net: no IPv4 address on v6only"},
                    groupIfaceCase{"NoSuchInterface", {"nosuch0", "10.0.0.5/24"}, nullptr,
                                   "route ip+net: no such network interface"}),
    [](const testing::TestParamInfo<groupIfaceCase>& i) { return std::string(i.param.name); });

// A group on an interface address this host does not have: the socket is not opened, and says why.
TEST(GroupSocket, InterfaceTheHostDoesNotHave) {
  const auto ec = loopkit::call([] {
    boost::asio::ip::udp::socket sock(ioLoop::context());
    return openGroupSocket(sock, boost::asio::ip::make_address_v4("192.0.2.1"));
  });
  EXPECT_TRUE(ec);
  EXPECT_FALSE(ec.message().empty());
}

}  // namespace
}  // namespace kelva
