// The state commands change: the selected address, the manual address set, and the free
// address search over the device table.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.h"

namespace kelva {

struct DiscoveryTestAccess {
  static std::map<std::string, bool>& manual(Discovery& d) { return d.manualIPs_; }
  static std::optional<std::array<std::uint8_t, 4>>& lastServiceIp(Discovery& d) { return d.lastServiceIp_; }
};

namespace {

using namespace std::string_literals;
using ip4 = std::array<std::uint8_t, 4>;

struct Page {
  std::vector<std::string> sent;
  PageConn conn{[this](const std::string& m) { sent.push_back(m); }, "test"};
};

void command(Discovery& d, Page& p, const nlohmann::json& payload) { d.DiscoveryCmds(payload, p.conn); }

void select(Discovery& d, const std::string& ipNet) {
  Page p;
  command(d, p, {{"Cmd", "selectAddress"}, {"Data", {{"Name", "eth0"}, {"IpNet", ipNet}}}});
  ASSERT_EQ(p.sent, std::vector<std::string>{R"({"Cmd":"discoveryClear","Data":null})"});
}

TEST(ManualAddresses, AddAndDelete) {
  Discovery d;
  Page p;
  auto add = [&](nlohmann::json data) { command(d, p, {{"Cmd", "addManualIp"}, {"Data", data}}); };
  auto del = [&](nlohmann::json data) { command(d, p, {{"Cmd", "delManualIp"}, {"Data", data}}); };
  add({{"Ip", "10.77.0.5"}});
  add({{"Ip", "10.77.0.5"}});
  add({{"Ip", "no address"}});  // stored as it stands; the scan skips it
  add({{"Ip", " 10.77.0.6"}});
  add({{"Ip", 7}});             // not a text: no effect
  add(nlohmann::json::array());  // no object: no effect
  command(d, p, {{"Cmd", "addManualIp"}});
  del({{"Ip", "10.77.0.9"}});  // never added: nothing happens
  const std::map<std::string, bool> want{{"10.77.0.5", true}, {"no address", true}, {" 10.77.0.6", true}};
  EXPECT_EQ(DiscoveryTestAccess::manual(d), want);
  del({{"Ip", "10.77.0.5"}});
  del({{"Ip", "no address"}});
  EXPECT_EQ(DiscoveryTestAccess::manual(d), (std::map<std::string, bool>{{" 10.77.0.6", true}}));
  EXPECT_TRUE(p.sent.empty());
}

TEST(Selection, MalformedDataHasNoEffect) {
  Discovery d;
  Page p;
  command(d, p, {{"Cmd", "selectAddress"}, {"Data", {{"Name", "eth0"}}}});
  command(d, p, {{"Cmd", "selectAddress"}, {"Data", {{"Name", "eth0"}, {"IpNet", 5}}}});
  command(d, p, {{"Cmd", 5}, {"Data", {{"Name", "eth0"}, {"IpNet", "10.0.0.1/8"}}}});
  EXPECT_EQ(d.selected(), nullptr);
  EXPECT_TRUE(p.sent.empty());
  select(d, "not cidr");  // accepted as it stands
  auto first = d.selected();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->IpNet, "not cidr");
  select(d, "10.0.0.1/8");
  EXPECT_EQ(first->IpNet, "not cidr");  // a selection never changes the previous object
  EXPECT_EQ(d.selected()->IpNet, "10.0.0.1/8");
}

struct Device {
  std::string serial;
  std::string ip;
};

struct FreeIpCase {
  const char* name;
  std::string ipNet;
  std::vector<Device> devices;
  std::optional<ip4> last;             // the previous proposal
  std::vector<std::optional<ip4>> want;  // one search each
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::vector<Device> allTakenBut(int free) {
  std::vector<Device> out;
  for (int b = 2; b <= 254; ++b)
    if (b != free) out.push_back({"T1" + std::to_string(b), bytes({192, 168, 1, b})});
  return out;
}

TEST(FindNewIp, Table) {
  const FreeIpCase cases[] = {
      {"first searches rotate", "192.168.1.10/24", {}, std::nullopt, {ip4{192, 168, 1, 2}, ip4{192, 168, 1, 3}, ip4{192, 168, 1, 4}}},
      {"the workstation's byte is taken", "192.168.1.2/24", {}, std::nullopt, {ip4{192, 168, 1, 3}}},
      {"a Zuro device takes two", "192.168.1.10/24", {{"Z2A0000001", bytes({192, 168, 1, 7})}}, ip4{192, 168, 1, 6},
       {ip4{192, 168, 1, 9}}},
      {"other models take one", "192.168.1.10/24", {{"T1B0000002", bytes({192, 168, 1, 7})}}, ip4{192, 168, 1, 6},
       {ip4{192, 168, 1, 8}}},
      {"255, 0 and 1 passed over", "192.168.1.10/24", {}, ip4{192, 168, 1, 254}, {ip4{192, 168, 1, 2}}},
      {"wrap-around to a taken .2", "192.168.1.2/24", {{"W1", bytes({10, 0, 0, 3})}}, ip4{192, 168, 1, 253},
       {ip4{192, 168, 1, 254}, ip4{192, 168, 1, 4}}},
      {"a Zuro at .255 also takes 0, never proposed anyway", "192.168.1.10/24", {{"Z3", bytes({192, 168, 1, 255})}},
       ip4{192, 168, 1, 253}, {ip4{192, 168, 1, 254}, ip4{192, 168, 1, 2}}},
      {"a Zuro at .254 takes .255: nothing new", "192.168.1.10/24", {{"Z3", bytes({192, 168, 1, 254})}}, ip4{192, 168, 1, 252},
       {ip4{192, 168, 1, 253}, ip4{192, 168, 1, 2}}},
      {"another network: first three bytes from the selection, the rotation kept", "10.0.0.10/8", {}, ip4{192, 168, 1, 5},
       {ip4{10, 0, 0, 6}}},
      {"prefix length is not consulted", "172.16.5.9/30", {}, std::nullopt, {ip4{172, 16, 5, 2}}},
      {"IPv4-mapped selection", "::ffff:192.168.1.10/120", {}, std::nullopt, {ip4{192, 168, 1, 2}}},
      {"only the last byte of a device counts, IPv4-mapped included", "192.168.1.10/24",
       {{"T1", bytes({10, 9, 9, 2})}, {"T2", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 192, 168, 1, 3})}}, std::nullopt,
       {ip4{192, 168, 1, 4}}},
      {"short addresses add nothing, an empty serial its byte only", "192.168.1.10/24",
       {{"Z1", bytes({2})}, {"Z2", ""}, {"", bytes({192, 168, 1, 2})}}, std::nullopt, {ip4{192, 168, 1, 3}}},
      {"only the previous proposal free: nothing", "192.168.1.10/24", allTakenBut(100), ip4{192, 168, 1, 100},
       {std::nullopt, std::nullopt}},
      {"one free value ahead", "192.168.1.10/24", allTakenBut(50), ip4{192, 168, 1, 100}, {ip4{192, 168, 1, 50}, std::nullopt}},
      {"no CIDR text", "192.168.1.10", {}, std::nullopt, {std::nullopt}},
      {"IPv6 selection", "fe80::1/64", {}, std::nullopt, {std::nullopt}},
  };
  for (const auto& c : cases) {
    Discovery d;
    select(d, c.ipNet);
    for (const auto& dv : c.devices) d.DevBySerial[dv.serial] = dev{dv.serial, dv.ip, {}, {}, {}, 0, {}};
    DiscoveryTestAccess::lastServiceIp(d) = c.last;
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(d.FindNewIp(), c.want[i]) << c.name << ", search " << i + 1;
  }
}

TEST(FindNewIp, FailedSearchesChangeNothing) {
  Discovery d;
  EXPECT_EQ(d.FindNewIp(), std::nullopt);  // nothing selected
  EXPECT_EQ(DiscoveryTestAccess::lastServiceIp(d), std::nullopt);
  select(d, "eth0");
  EXPECT_EQ(d.FindNewIp(), std::nullopt);
  EXPECT_EQ(DiscoveryTestAccess::lastServiceIp(d), std::nullopt);

  for (const auto& dv : allTakenBut(100)) d.DevBySerial[dv.serial] = dev{dv.serial, dv.ip, {}, {}, {}, 0, {}};
  select(d, "192.168.1.10/24");
  DiscoveryTestAccess::lastServiceIp(d) = ip4{192, 168, 1, 100};
  EXPECT_EQ(d.FindNewIp(), std::nullopt);
  EXPECT_EQ(DiscoveryTestAccess::lastServiceIp(d), (ip4{192, 168, 1, 100}));
  d.DevBySerial.erase("T1" + std::to_string(20));
  EXPECT_EQ(d.FindNewIp(), (ip4{192, 168, 1, 20}));
}

}  // namespace
}  // namespace kelva
