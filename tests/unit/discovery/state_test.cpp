// The state commands change: the selected address, the manual address set, and the free
// address search over the device table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery/discovery.h"
#include "platform/loop.h"

namespace kelva {

struct DiscoveryTestAccess {
  static std::map<std::string, bool>& manual(Discovery& d) { return d.manualIPs_; }
  static std::optional<std::array<std::uint8_t, 4>>& lastServiceIp(Discovery& d) { return d.lastServiceIp_; }
  static std::map<std::string, dev>& table(Discovery& d) { return d.DevBySerial; }
};

namespace {

using namespace std::string_literals;
using ip4 = std::array<std::uint8_t, 4>;

struct Page {
  std::vector<std::string> sent;
  PageConn conn{[this](const std::string& m) { sent.push_back(m); }, "test"};
};

// Runs the coroutine on the program's loop to its end.
void onLoop(boost::asio::awaitable<void> co) {
  ioLoop::ensureRunning();
  boost::asio::co_spawn(ioLoop::context(), std::move(co), boost::asio::use_future).get();
}

// The command the payload's "Cmd" names, given "Data" as the page's decoder hands it over (an
// object; {} for anything else). A "Cmd" that is no text never reaches a command (the decoder's
// tests are in tests/unit/app).
void command(Discovery& d, Page& p, const nlohmann::json& payload) {
  const auto cmd = payload.find("Cmd");
  if (cmd == payload.end() || !cmd->is_string()) return;
  const auto it = payload.find("Data");
  const nlohmann::json data = it != payload.end() && it->is_object() ? *it : nlohmann::json::object();
  const std::string name = *cmd;
  if (name == "selectAddress")
    d.SelectAddress(data, p.conn);
  else if (name == "addManualIp")
    d.AddManualIp(data);
  else if (name == "delManualIp")
    d.DelManualIp(data);
  else
    onLoop(d.DeviceCmd(name, data));
}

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

// Log lines written while `f` runs, without their time stamps.
template <class F>
std::vector<std::string> loggedBy(F f) {
  testing::internal::CaptureStderr();
  f();
  std::vector<std::string> lines;
  std::string all = testing::internal::GetCapturedStderr();
  for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(all.substr(at + 20, nl - at - 20));  // "YYYY/MM/DD HH:MM:SS "
  return lines;
}

TEST(ManualAddresses, AtMost256) {
  Discovery d;
  Page p;
  auto add = [&](const std::string& ip) { command(d, p, {{"Cmd", "addManualIp"}, {"Data", {{"Ip", ip}}}}); };
  auto del = [&](const std::string& ip) { command(d, p, {{"Cmd", "delManualIp"}, {"Data", {{"Ip", ip}}}}); };
  auto nth = [](int i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  EXPECT_TRUE(loggedBy([&] {
                for (int i = 0; i < 256; ++i) add(nth(i));
              }).empty());
  ASSERT_EQ(DiscoveryTestAccess::manual(d).size(), 256u);

  EXPECT_EQ(loggedBy([&] { add("10.9.9.9"); }),
            std::vector<std::string>{"addManualIp: the manual address list is full (256 addresses), 10.9.9.9 not added"});
  EXPECT_EQ(DiscoveryTestAccess::manual(d).count("10.9.9.9"), 0u);
  // A text already in the set is no addition: nothing refused, nothing logged.
  EXPECT_TRUE(loggedBy([&] { add(nth(17)); }).empty());
  EXPECT_EQ(DiscoveryTestAccess::manual(d).size(), 256u);

  // Removing one makes room for one.
  del(nth(17));
  EXPECT_TRUE(loggedBy([&] { add("10.9.9.9"); }).empty());
  EXPECT_EQ(DiscoveryTestAccess::manual(d).count("10.9.9.9"), 1u);
  EXPECT_EQ(loggedBy([&] { add(nth(17)); }).size(), 1u);
  EXPECT_EQ(DiscoveryTestAccess::manual(d).size(), 256u);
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

// Payloads the page never sends: every member of every JSON type. Nothing escapes, nothing is
// stored or selected, and with no address selected no device command goes out.
TEST(Commands, MembersOfEveryType) {
  const std::vector<nlohmann::json> odd = {nullptr, 0, -7, 1e300, true, nlohmann::json::array(), nlohmann::json::array({"x"}),
                                           nlohmann::json::object(), {{"Ip", 1}}, nlohmann::json::binary({1, 2})};
  Discovery d;
  Page p;
  std::vector<nlohmann::json> payloads = {nlohmann::json::object(), {{"Data", {{"Ip", "10.0.0.1"}}}}};
  for (const auto& v : odd) {
    payloads.push_back({{"Cmd", v}, {"Data", {{"Ip", "10.0.0.1"}}}});
    for (const char* cmd : {"selectAddress", "addManualIp", "delManualIp", "changeip", "identify", "blink"}) {
      payloads.push_back({{"Cmd", cmd}, {"Data", v}});
      nlohmann::json data;
      for (const char* key : {"Name", "IpNet", "Ip", "Serial", "Mask", "On"}) data[key] = v;
      payloads.push_back({{"Cmd", cmd}, {"Data", data}});
    }
  }
  testing::internal::CaptureStderr();
  for (const auto& payload : payloads) EXPECT_NO_THROW(command(d, p, payload)) << payload.dump();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(p.sent.empty());
  EXPECT_EQ(d.selected(), nullptr);
  EXPECT_TRUE(DiscoveryTestAccess::manual(d).empty());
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

// One free address search, under the command lock as every caller holds it.
std::optional<ip4> search(Discovery& d) {
  auto held = d.lockCommands();
  return d.FindNewIp(held);
}

std::vector<Device> allTakenBut(int free) {
  std::vector<Device> out;
  for (int b = 2; b <= 254; ++b)
    if (b != free) out.push_back({"T1" + std::to_string(b), bytes({192, 168, 1, b})});
  return out;
}

void runFreeIpCases(const FreeIpCase* begin, const FreeIpCase* end) {
  for (const FreeIpCase* c = begin; c != end; ++c) {
    Discovery d;
    select(d, c->ipNet);
    for (const auto& dv : c->devices) DiscoveryTestAccess::table(d)[dv.serial] = dev{dv.serial, dv.ip, {}, {}, {}, 0, {}};
    DiscoveryTestAccess::lastServiceIp(d) = c->last;
    for (size_t i = 0; i < c->want.size(); ++i) EXPECT_EQ(search(d), c->want[i]) << c->name << ", search " << i + 1;
  }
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
      {"a /30 holds one address to propose", "172.16.5.9/30", {}, std::nullopt, {ip4{172, 16, 5, 10}, std::nullopt}},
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
  runFreeIpCases(std::begin(cases), std::end(cases));
}

// Only host addresses inside the selected network: never its network or broadcast address, nor
// the first host address (the router's customary place, .1 on a /24); on networks wider than a
// /24 the last byte varies within the workstation's /24 part, .0, .1 and .255 left out.
TEST(FindNewIp, InsideTheNetwork) {
  std::vector<Device> upperHalfTakenBut160;
  for (int b = 130; b <= 254; ++b)
    if (b != 160) upperHalfTakenBut160.push_back({"T1" + std::to_string(b), bytes({192, 168, 1, b})});
  const FreeIpCase cases[] = {
      {"/25, lower half: up to .126", "192.168.1.10/25", {}, ip4{192, 168, 1, 125},
       {ip4{192, 168, 1, 126}, ip4{192, 168, 1, 2}, ip4{192, 168, 1, 3}}},
      {"/25, upper half: from .130, .255 and .129 left out", "192.168.1.200/25", {}, std::nullopt,
       {ip4{192, 168, 1, 130}, ip4{192, 168, 1, 131}}},
      {"/25, upper half: wrap-around to .130", "192.168.1.200/25", {}, ip4{192, 168, 1, 253},
       {ip4{192, 168, 1, 254}, ip4{192, 168, 1, 130}}},
      {"/25, upper half: a previous proposal outside the network", "192.168.1.200/25", {}, ip4{192, 168, 1, 5},
       {ip4{192, 168, 1, 130}}},
      {"/25, upper half: the one free address left", "192.168.1.200/25",
       upperHalfTakenBut160, std::nullopt, {ip4{192, 168, 1, 160}, std::nullopt}},
      {"/26 in the middle", "192.168.1.70/26", {{"T1", bytes({192, 168, 1, 66})}}, std::nullopt,
       {ip4{192, 168, 1, 67}}},
      {"/26: .127 is its broadcast address", "192.168.1.70/26", {}, ip4{192, 168, 1, 125},
       {ip4{192, 168, 1, 126}, ip4{192, 168, 1, 66}}},
      {"/28: a Zuro device at the top takes the last two", "10.77.0.200/28", {{"Z2", bytes({10, 77, 0, 205})}},
       ip4{10, 77, 0, 204}, {ip4{10, 77, 0, 194}}},
      {"/30: the workstation holds the one address", "172.16.5.10/30", {}, std::nullopt, {std::nullopt}},
      {"/30: a device holds it", "172.16.5.9/30", {{"T1", bytes({172, 16, 5, 10})}}, std::nullopt, {std::nullopt}},
      {"/31: nothing", "172.16.5.8/31", {}, std::nullopt, {std::nullopt}},
      {"/32: nothing", "172.16.5.8/32", {}, std::nullopt, {std::nullopt}},
      {"IPv4-mapped /25", "::ffff:192.168.1.200/121", {}, std::nullopt, {ip4{192, 168, 1, 130}}},
      {"/16: the workstation's /24 part, .1 left out", "10.77.3.10/16", {}, std::nullopt, {ip4{10, 77, 3, 2}}},
      {"/16: .255 and .0 left out", "10.77.3.10/16", {}, ip4{10, 77, 3, 254}, {ip4{10, 77, 3, 2}}},
      {"/23: the same in its upper /24", "10.77.1.10/23", {}, ip4{10, 77, 1, 254}, {ip4{10, 77, 1, 2}}},
  };
  runFreeIpCases(std::begin(cases), std::end(cases));
}

// Over every prefix length and workstation addresses around the subnet boundaries: a run of
// searches hands out every eligible address once, in rotation, and nothing else.
TEST(FindNewIp, EveryPrefix) {
  for (int prefix = 8; prefix <= 32; ++prefix) {
    for (int w3 : {0, 1, 2, 5, 63, 64, 65, 100, 126, 127, 128, 129, 130, 191, 200, 253, 254, 255}) {
      const std::uint32_t w = 0x0A4D0300u | static_cast<std::uint32_t>(w3);  // 10.77.3.w3
      const std::uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
      const std::uint32_t net = w & mask, bc = net | ~mask;
      const std::uint32_t device = (w & ~0xFFu) | ((w3 + 3) & 0xFF);
      std::vector<std::uint32_t> eligible;  // in rotation order: last bytes 2, 3, ... 255, 0, 1
      for (int i = 0; i < 256; ++i) {
        const std::uint32_t a = (w & ~0xFFu) | static_cast<std::uint32_t>((i + 2) & 0xFF);
        const std::uint32_t last = a & 0xFF;
        const bool reserved = prefix < 24 && (last == 0 || last == 1 || last == 255);
        if ((a & mask) == net && a != net && a != bc && a != net + 1 && !reserved && a != w && a != device)
          eligible.push_back(a);
      }
      Discovery d;
      select(d, "10.77.3." + std::to_string(w3) + "/" + std::to_string(prefix));
      DiscoveryTestAccess::table(d)["T1"] = dev{"T1", bytes({10, 77, 3, static_cast<int>(device & 0xFF)}), {}, {}, {}, 0, {}};
      const std::string what = "10.77.3." + std::to_string(w3) + "/" + std::to_string(prefix);
      auto asIp = [](std::uint32_t a) {
        return ip4{std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8), std::uint8_t(a)};
      };
      for (std::uint32_t want : eligible) ASSERT_EQ(search(d), asIp(want)) << what;
      // Then the rotation starts again, unless the previous proposal is the only free address.
      if (eligible.size() >= 2)
        ASSERT_EQ(search(d), asIp(eligible[0])) << what;
      else
        ASSERT_EQ(search(d), std::nullopt) << what;
    }
  }
}

// A service address a device holds (given by one page, not yet taken back) is never handed to
// another device, in whatever order the pages ask; the device holding it may get it again, and
// once it is taken back it is free for all.
TEST(FindNewIp, HeldServiceAddressesAreTaken) {
  Discovery d;
  select(d, "192.168.1.10/29");  // .10 the workstation; .11 to .14 to hand out, .9 the router's
  auto held = d.lockCommands();
  d.holdServiceIp(held, "T1A", ip4{192, 168, 1, 12});
  d.holdServiceIp(held, "T1B", ip4{192, 168, 1, 14});
  std::vector<std::optional<ip4>> forC;
  for (int i = 0; i < 4; ++i) forC.push_back(d.FindNewIp(held, "T1C"));
  EXPECT_EQ(forC, (std::vector<std::optional<ip4>>{ip4{192, 168, 1, 11}, ip4{192, 168, 1, 13}, ip4{192, 168, 1, 11},
                                                   ip4{192, 168, 1, 13}}));
  // A's own address may come round again for A; B's never.
  EXPECT_EQ(d.FindNewIp(held, "T1A"), (ip4{192, 168, 1, 11}));
  EXPECT_EQ(d.FindNewIp(held, "T1A"), (ip4{192, 168, 1, 12}));
  d.releaseServiceIp(held, "T1B");
  EXPECT_EQ(d.FindNewIp(held, "T1C"), (ip4{192, 168, 1, 13}));
  EXPECT_EQ(d.FindNewIp(held, "T1C"), (ip4{192, 168, 1, 14}));
}

TEST(FindNewIp, FailedSearchesChangeNothing) {
  Discovery d;
  EXPECT_EQ(search(d), std::nullopt);  // nothing selected
  EXPECT_EQ(DiscoveryTestAccess::lastServiceIp(d), std::nullopt);
  select(d, "eth0");
  EXPECT_EQ(search(d), std::nullopt);
  EXPECT_EQ(DiscoveryTestAccess::lastServiceIp(d), std::nullopt);

  for (const auto& dv : allTakenBut(100)) DiscoveryTestAccess::table(d)[dv.serial] = dev{dv.serial, dv.ip, {}, {}, {}, 0, {}};
  select(d, "192.168.1.10/24");
  DiscoveryTestAccess::lastServiceIp(d) = ip4{192, 168, 1, 100};
  EXPECT_EQ(search(d), std::nullopt);
  EXPECT_EQ(DiscoveryTestAccess::lastServiceIp(d), (ip4{192, 168, 1, 100}));
  DiscoveryTestAccess::table(d).erase("T1" + std::to_string(20));
  EXPECT_EQ(search(d), (ip4{192, 168, 1, 20}));
}

}  // namespace
}  // namespace kelva
