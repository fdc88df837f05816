// Reading answers: the version answer, the device record in its three forms, link-layer
// addresses, address texts, and the record's JSON form.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "discovery/protocol.h"
#include "platform/pagemsg.h"

namespace kelva {
namespace {

// What the page gets for a record: "discoveryAdd" with its JSON, or nothing.
std::optional<std::string> announcement(const dev& d) {
  auto r = devRecord(d);
  if (!r) return std::nullopt;
  return toPage::discoveryAdd(*r);
}

using namespace std::string_literals;

TEST(VersionAnswer, ThirdPieceOrNothing) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"X_Y_1.10.16", "1.10.16"},
      {"MCU_version_1.8.5_extra", "1.8.5"},
      {"X_Y_", ""},
      {"__", ""},
      {"a__b", "b"},  // empty pieces count
      {"X_Y_1.2\0x"s, "1.2\0x"s},
      {"X_Y", std::nullopt},
      {"1.8.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(parseVersionAnswer(answer), want) << answer;
}

TEST(LinkLayerAddress, Notations) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"00:1a:2b:3c:4d:5e", "\x00\x1a\x2b\x3c\x4d\x5e"s},
      {"00-1A-2B-3C-4D-5E", "\x00\x1a\x2b\x3c\x4d\x5e"s},
      {"001a.2b3c.4d5e", "\x00\x1a\x2b\x3c\x4d\x5e"s},
      {"01:02:03:04:05:06:07:08", "\x01\x02\x03\x04\x05\x06\x07\x08"s},
      {"0102.0304.0506.0708", "\x01\x02\x03\x04\x05\x06\x07\x08"s},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "\x00\x00\x00\x00\xfe\x80\x00\x00\x00\x00\x00\x00\x02\x00\x5e\x10\x00\x00\x00\x01"s},
      {"00:1a:2b:3c:4d", std::nullopt},         // five bytes
      {"00:1a:2b:3c:4d:5e:6f", std::nullopt},   // seven bytes
      {"00:1a-2b:3c:4d:5e", std::nullopt},      // mixed separators
      {"0:1a:2b:3c:4d:5e:f", std::nullopt},     // one-digit groups
      {"00:1a:2b:3c:4d:5g", std::nullopt},      // not hexadecimal
      {"001a2b3c4d5e", std::nullopt},           // no separators
      {"001a.2b3c.4d5e.", std::nullopt},
      {"001a.2b3c:4d5e", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseMac(text), want) << text;
}

TEST(AddressText, ByLength) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"\x0a\x4d\x00\x05"s, "10.77.0.5"},
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xc0\xa8\x01\x0a"s, "192.168.1.10"},
      {"\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"s, "2001:db8::1"},
      {std::string(16, '\0'), "::"},
      {std::string(15, '\0') + "\x01", "::1"},
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04"s, "::102:304"},
      {"\x00\x01\x00\x00\x00\x02\x00\x03\x00\x04\x00\x05\x00\x06\x00\x07"s, "1:0:2:3:4:5:6:7"},  // one zero group stays
      {"\x00\x01\x00\x00\x00\x00\x00\x02\x00\x00\x00\x00\x00\x03\x00\x04"s, "1::2:0:0:3:4"},    // first of equal runs
      {"\x00\x01\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x03\xAB\xCD"s, "1:0:2::3:abcd"},   // longest run
      {"\x01\x02\x03"s, std::nullopt},
      {"\x01\x02\x03\x04\x05"s, std::nullopt},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(ipText(bytes), want) << want.value_or("(none)");
}

struct RecordCase {
  const char* name;
  std::string answer;
  std::optional<dev> want;
};

dev rec(std::string serial, std::string ip, std::string mask, std::string version, std::string host, int identify,
        std::vector<std::string> macs) {
  return dev{std::move(serial), std::move(ip), std::move(mask), std::move(version), std::move(host), identify, std::move(macs)};
}

void expectRecord(const std::optional<dev>& got, const std::optional<dev>& want, const char* name) {
  ASSERT_EQ(got.has_value(), want.has_value()) << name;
  if (!want) return;
  EXPECT_EQ(got->Serial, want->Serial) << name;
  EXPECT_EQ(got->Ip, want->Ip) << name;
  EXPECT_EQ(got->Mask, want->Mask) << name;
  EXPECT_EQ(got->Version, want->Version) << name;
  EXPECT_EQ(got->Hostname, want->Hostname) << name;
  EXPECT_EQ(got->Identify, want->Identify) << name;
  EXPECT_EQ(got->Macs, want->Macs) << name;
}

const std::string ip5 = "\x0a\x4d\x00\x05"s, mask24 = "\xff\xff\xff\x00"s, mask8 = "\xff\x00\x00\x00"s, noMask = "\xff\xff\xff\xff"s;
const std::string mac1 = "\x00\x1a\x2b\x3c\x4d\x5e"s, mac2 = "\x00\x1a\x2b\x3c\x4d\x5f"s;

TEST(DeviceRecord, TextForm) {
  const RecordCase cases[] = {
      {"all fields, first address and MAC list with a bad entry kept in place",
       "Z2A0000001@1.8.5@10.77.0.5;10.77.1.5@255.255.255.0@dev5@\x01@00:1a:2b:3c:4d:5e;zz;00-1A-2B-3C-4D-5F",
       rec("Z2A0000001", ip5, mask24, "1.8.5", "dev5", 1, {mac1, "", mac2})},
      {"\"#\" separators and one \"@\" anywhere",
       "T1B0000002#1.9.0#10.77.0.5#255.0.0.0#h#0#001a.2b3c.4d5e@",
       rec("T1B0000002", ip5, mask8, "1.9.0", "h", '0', {mac1})},
      {"exactly six fields: no MAC list", "W1C0000003@2.0@10.77.0.5@255.255.255.0@host@\x02",
       rec("W1C0000003", ip5, mask24, "2.0", "host", 2, {})},
      {"separators at both ends and doubled produce no fields", "@@W1C0000003@@2.0@10.77.0.5@255.255.255.0@host@\x02@@",
       rec("W1C0000003", ip5, mask24, "2.0", "host", 2, {})},
      {"empty host name: later fields move up one place", "Z3A0000004@1.8.5@10.77.0.5@255.255.255.0@@\x01@00:1a:2b:3c:4d:5e",
       rec("Z3A0000004", ip5, mask24, "1.8.5", "\x01", '0', {})},
      {"identify from the first byte only", "S0@V@10.77.0.5@255.255.255.0@h@\xff\x01@",
       rec("S0", ip5, mask24, "V", "h", 255, {})},
      {"IPv4-mapped address and mask reduced to four bytes", "S1@V@::ffff:10.77.0.5@::ffff:255.255.255.0@h@\x00@;"s,
       rec("S1", ip5, mask24, "V", "h", 0, {"", ""})},
      {"IPv6 address and a bad mask leave their fields empty", "S2@V@fe80::1@255.255.255.0x@h@\x00@00:1a:2b:3c:4d:5e"s,
       rec("S2", "", "", "V", "h", 0, {mac1})},
      {"an address with a zone, a mask with a leading zero", "S3@V@::ffff:10.77.0.5%1@010.1.1.1@h@\x00"s, rec("S3", "", "", "V", "h", 0, {})},
      {"an address with a zero byte in it", "S6@V@10.77.0.5\0x@255.255.255.0@h@\x00"s, rec("S6", "", mask24, "V", "h", 0, {})},
      {"address list whose first entry is empty", "S4@V@;10.77.0.5@255.255.255.0@h@\x00"s, rec("S4", "", mask24, "V", "h", 0, {})},
      {"fields past the seventh are ignored", "S5@V@10.77.0.5@255.255.255.0@h@\x00@00:1a:2b:3c:4d:5e@00:1a:2b:3c:4d:5f"s,
       rec("S5", ip5, mask24, "V", "h", 0, {mac1})},
      {"unset serial taken byte for byte", std::string(10, '\xff') + "@V@10.77.0.5@255.255.255.0@h@\x00"s,
       rec(std::string(10, '\xff'), ip5, mask24, "V", "h", 0, {})},
  };
  for (const auto& c : cases) expectRecord(parseDeviceRecord(c.answer, "10.77.0.99", {}), c.want, c.name);
}

TEST(DeviceRecord, RawForm) {
  const RecordCase cases[] = {
      {"address, mask and two MACs as bytes",
       "Z2A0000001#1.8.5#" + ip5 + "#" + mask24 + "#dev5#\x01#" + mac1 + "#" + mac2,
       rec("Z2A0000001", ip5, mask24, "1.8.5", "dev5", 1, {mac1, mac2})},
      {"exactly six fields: empty MAC list", "Z2A0000001#1.8.5#" + ip5 + "#" + mask24 + "#dev5#\x00"s,
       rec("Z2A0000001", ip5, mask24, "1.8.5", "dev5", 0, {})},
      {"lengths are not checked", "S#V#\x0a\x4d\x00\x05\x07#\xff#h#\x01#\x01\x02"s,
       rec("S", "\x0a\x4d\x00\x05\x07"s, "\xff", "V", "h", 1, {"\x01\x02"})},
      {"a 0x23 byte in the address: read by position", "S#V#\x0a\x23\x00\x05#"s + mask24 + "#h#\x01#" + mac1,
       rec("S", "\x0a\x23\x00\x05"s, mask24, "V", "h", 1, {mac1})},
      {"a 0x40 byte in the address turns it into the text form: read by position",
       "S#V#\x0a\x40\x00\x05#"s + mask24 + "#h#\x01#" + mac1, rec("S", "\x0a\x40\x00\x05"s, mask24, "V", "h", 1, {mac1})},
  };
  for (const auto& c : cases) expectRecord(parseDeviceRecord(c.answer, "10.77.0.99", {}), c.want, c.name);
}

// Raw answers whose address, mask or MAC bytes equal a separator: the split result stands
// wherever it gives a usable record; otherwise the answer is read by position when it fits.
TEST(DeviceRecord, RawFormSeparatorBytes) {
  const std::string ip35 = "\x0a\x4d\x00\x23"s;         // 10.77.0.35
  const std::string ip64 = "\x0a\x4d\x00\x40"s;         // 10.77.0.64
  const std::string all35 = "\x23\x23\x23\x23"s;        // 35.35.35.35
  const std::string mask35 = "\xff\xff\x23\x00"s, mask64 = "\xff\x40\x00\x00"s;
  const std::string macHash = "\x00\x1a\x2b\x23\x4d\x5e"s, macAt = "\x00\x1a\x2b\x3c\x40\x5e"s;
  const std::string macHashHash = "\x23\x1a\x2b\x3c\x4d\x23"s, macAtAt = "\x40\x40\x2b\x3c\x4d\x5e"s;
  auto raw = [](std::string serial, std::string ip, std::string mask, std::string host, char identify,
                std::vector<std::string> macs) {
    std::string a = serial + "#1.10.16#" + ip + "#" + mask + "#" + host + "#" + identify;
    for (const auto& m : macs) a += "#" + m;
    return a;
  };
  const std::string ff10(10, '\xff');
  const RecordCase cases[] = {
      {"address ending in 0x23", raw("T2D0000007", ip35, mask24, "tovi-35", 0, {mac1}),
       rec("T2D0000007", ip35, mask24, "1.10.16", "tovi-35", 0, {mac1})},
      {"address ending in 0x23, two MACs", raw("T2", ip35, mask24, "h", 1, {mac1, mac2}),
       rec("T2", ip35, mask24, "1.10.16", "h", 1, {mac1, mac2})},
      {"address of four 0x23 bytes: the fields still count six", raw("T2", all35, mask24, "h", 1, {mac1}),
       rec("T2", all35, mask24, "1.10.16", "h", 1, {mac1})},
      {"address ending in 0x23, empty host name, no MAC: fewer than six fields", raw("T2", ip35, mask24, "", 1, {}),
       rec("T2", ip35, mask24, "1.10.16", "", 1, {})},
      {"address ending in 0x40: text form", raw("T3D0000008", ip64, mask24, "tovi-64", 0, {mac1}),
       rec("T3D0000008", ip64, mask24, "1.10.16", "tovi-64", 0, {mac1})},
      {"mask holding 0x23", raw("W1", ip5, mask35, "h", 0, {mac1}), rec("W1", ip5, mask35, "1.10.16", "h", 0, {mac1})},
      {"mask holding 0x40", raw("W1", ip5, mask64, "h", 0, {mac1}), rec("W1", ip5, mask64, "1.10.16", "h", 0, {mac1})},
      {"MAC holding 0x40", raw("W2", ip5, mask24, "h", 2, {mac1, macAt}), rec("W2", ip5, mask24, "1.10.16", "h", 2, {mac1, macAt})},
      {"MACs beginning with 0x40 bytes", raw("W2", ip5, mask24, "h", 2, {macAtAt}),
       rec("W2", ip5, mask24, "1.10.16", "h", 2, {macAtAt})},
      {"MAC holding 0x40 and address holding 0x23", raw("W2", ip35, mask24, "h", 2, {macAt}),
       rec("W2", ip35, mask24, "1.10.16", "h", 2, {macAt})},
      {"MAC holding 0x23, address and mask usable: the split stands", raw("W2", ip5, mask24, "h", 0, {macHash}),
       rec("W2", ip5, mask24, "1.10.16", "h", 0, {"\x00\x1a\x2b"s, "\x4d\x5e"s})},
      {"MAC with 0x23 at both ends, address and mask usable: the split stands", raw("W2", ip5, mask24, "h", 0, {macHashHash}),
       rec("W2", ip5, mask24, "1.10.16", "h", 0, {"\x1a\x2b\x3c\x4d"s})},
      {"MAC holding 0x23 and address holding 0x23", raw("W2", ip35, mask24, "h", 0, {macHash}),
       rec("W2", ip35, mask24, "1.10.16", "h", 0, {macHash})},
      {"identify byte 0x23 and address holding 0x23", raw("W2", ip35, mask24, "h", '#', {mac1}),
       rec("W2", ip35, mask24, "1.10.16", "h", '#', {mac1})},
      {"unset serial, address ending in 0x23", raw(ff10, ip35, mask24, "blank", 0, {}),
       rec(ff10, ip35, mask24, "1.10.16", "blank", 0, {})},
      // Not the raw layout: the split result, unusable as it is.
      {"a MAC of five bytes does not fit", raw("W2", ip35, mask24, "h", 0, {mac1.substr(0, 5)}),
       rec("W2", "\x0a\x4d\x00"s, mask24, "1.10.16", "h", 0, {mac1.substr(0, 5)})},
      {"a byte after the last MAC does not fit", raw("W2", ip35, mask24, "h", 0, {mac1}) + "x",
       rec("W2", "\x0a\x4d\x00"s, mask24, "1.10.16", "h", 0, {mac1 + "x"})},
      {"an empty serial does not fit", raw("", ip35, mask24, "h", 1, {mac1}),
       rec("1.10.16", mask24, "h", "\x0a\x4d\x00"s, "\x01", 0, {})},
  };
  for (const auto& c : cases) expectRecord(parseDeviceRecord(c.answer, "10.77.0.99", {}), c.want, c.name);
}

// Any bytes at all: a record or nothing, never a fault; a record read by position has four
// address bytes, four mask bytes and six bytes a MAC; every record with a writable address can
// be announced.
TEST(DeviceRecord, AnyBytes) {
  const std::string alphabet = "##@@;;::..0123456789abcdefKELVA_\0\xff\x23\x40 "s;
  std::mt19937 rng(4242);  // fixed: the same answers every run
  for (int i = 0; i < 6000; ++i) {
    std::string answer;
    const int n = std::uniform_int_distribution<int>(0, 80)(rng);
    for (int k = 0; k < n; ++k)
      answer.push_back(rng() % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() & 0xFF));
    const auto rec = parseDeviceRecord(answer, "10.77.0.9", [](const std::string&) { return std::string("1.0"); });
    if (const auto byPos = parseRawByPosition(answer)) {
      ASSERT_EQ(byPos->Ip.size(), 4u);
      ASSERT_EQ(byPos->Mask.size(), 4u);
      for (const auto& m : byPos->Macs) ASSERT_EQ(m.size(), 6u);
      ASSERT_FALSE(byPos->Serial.empty());
    }
    parseVersionAnswer(answer);
    parseMac(answer);
    if (rec && (rec->Ip.empty() || rec->Ip.size() == 4 || rec->Ip.size() == 16)) {
      ASSERT_TRUE(announcement(*rec));
    }
  }
}

TEST(DeviceRecord, ReadByPosition) {
  const std::string ip35 = "\x0a\x4d\x00\x23"s;
  const std::string good = "S#V#"s + ip35 + "#" + mask24 + "#h#\x01";
  const std::pair<std::string, std::optional<dev>> cases[] = {
      {good, rec("S", ip35, mask24, "V", "h", 1, {})},
      {good + "#" + mac1 + "#" + mac2, rec("S", ip35, mask24, "V", "h", 1, {mac1, mac2})},
      {"S##"s + ip35 + "#" + mask24 + "##\x00"s, rec("S", ip35, mask24, "", "", 0, {})},  // empty version and host name
      {"S@1#V#"s + ip35 + "#" + mask24 + "#h@x#\x01", rec("S@1", ip35, mask24, "V", "h@x", 1, {})},
      {good + "#", std::nullopt},
      {good + "#" + mac1 + "#", std::nullopt},
      {good + "x", std::nullopt},
      {"S#V#"s + ip35 + "#" + mask24 + "#h#", std::nullopt},  // no identify byte
      {"S#V#"s + ip35 + "x#" + mask24 + "#h#\x01", std::nullopt},
      {"S#V#"s + ip35 + "#" + mask24 + "x#h#\x01", std::nullopt},
      {"S#V#\x0a\x4d#", std::nullopt},
      {"#V#"s + ip35 + "#" + mask24 + "#h#\x01", std::nullopt},
      {"S#V", std::nullopt},
      {"S", std::nullopt},
      {"", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto name = "case " + std::to_string(i);
    expectRecord(parseRawByPosition(cases[i].first), cases[i].second, name.c_str());
  }
}

TEST(DeviceRecord, ShortForm) {
  const std::map<std::string, std::string> versions{{"10.77.0.9", "1.8.5"}};
  int lookups = 0;
  versionLookup versionOf = [&](const std::string& ip) {
    ++lookups;
    auto it = versions.find(ip);
    return it == versions.end() ? std::string() : it->second;
  };
  const std::string ip9 = "\x0a\x4d\x00\x09"s;
  const RecordCase cases[] = {
      {"bare serial, version from the table", "Z2A0000001", rec("Z2A0000001", ip9, noMask, "1.8.5", "", 0, {})},
      {"eleven bytes ending in 0x00: ten-byte serial", "Z2A0000001\0"s, rec("Z2A0000001", ip9, noMask, "1.8.5", "", 0, {})},
      {"eleven bytes without 0x00: all eleven", "Z2A00000012", rec("Z2A00000012", ip9, noMask, "1.8.5", "", 0, {})},
      {"only one 0x00 is taken off", "Z2A0000001\0\0"s, rec("Z2A0000001\0"s, ip9, noMask, "1.8.5", "", 0, {})},
      {"unset serial", std::string(10, '\xff'), rec(std::string(10, '\xff'), ip9, noMask, "1.8.5", "", 0, {})},
      {"five fields are still short: first field", "a#b#c#d@e", rec("a", ip9, noMask, "1.8.5", "", 0, {})},
      {"separator in front: first field", "#T1B0000002\0#"s, rec("T1B0000002", ip9, noMask, "1.8.5", "", 0, {})},
      {"empty answer", "", std::nullopt},
      {"separators only", "#@#", std::nullopt},
      {"a lone 0x00", "\0"s, std::nullopt},
  };
  for (const auto& c : cases) expectRecord(parseDeviceRecord(c.answer, "10.77.0.9", versionOf), c.want, c.name);

  auto unknown = parseDeviceRecord("Z2A0000001", "10.77.0.10", versionOf);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->Version, "");
  EXPECT_EQ(unknown->Ip, "\x0a\x4d\x00\x0a"s);

  // Long forms never consult the version table.
  lookups = 0;
  parseDeviceRecord("S@V@10.77.0.5@255.255.255.0@h@\x00"s, "10.77.0.9", versionOf);
  parseDeviceRecord("S#V#" + ip5 + "#" + mask24 + "#h#\x00"s, "10.77.0.9", versionOf);
  EXPECT_EQ(lookups, 0);
}

TEST(DeviceMessage, IndentedInFieldOrder) {
  auto m = announcement(rec("Z2A0000001", ip5, mask24, "1.8.5", "dev5", 1, {mac1, "", mac2}));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, R"({
  "Cmd": "discoveryAdd",
  "Data": {
    "Serial": "Z2A0000001",
    "Ip": "10.77.0.5",
    "Mask": "////AA==",
    "Version": "1.8.5",
    "Hostname": "dev5",
    "Identify": 1,
    "Macs": [
      "ABorPE1e",
      null,
      "ABorPE1f"
    ]
  }
})");
}

TEST(DeviceMessage, EmptyFieldsAndInvalidText) {
  const std::string fffd = "\xEF\xBF\xBD";
  std::string tenFffd;
  for (int i = 0; i < 10; ++i) tenFffd += fffd;
  auto m = announcement(rec(std::string(10, '\xff'), "", "", "1.\xff", "h\xc3", 255, {}));
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, R"({
  "Cmd": "discoveryAdd",
  "Data": {
    "Serial": ")" + tenFffd + R"(",
    "Ip": "",
    "Mask": null,
    "Version": "1.)" + fffd + R"(",
    "Hostname": "h)" + fffd + R"(",
    "Identify": 255,
    "Macs": []
  }
})");
}

TEST(DeviceMessage, AddressForms) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\x0a\x4d\x00\x05"s, "\"Ip\": \"10.77.0.5\""},
      {"\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"s, "\"Ip\": \"2001:db8::1\""},
      {"\x0a\x4d\x00"s, std::nullopt},               // cannot be written: no message
      {"\x0a\x4d\x00\x05\x07"s, std::nullopt},
  };
  for (const auto& [ip, want] : cases) {
    auto m = announcement(rec("S", ip, noMask, "", "", 0, {}));
    ASSERT_EQ(m.has_value(), want.has_value()) << ipText(ip).value_or("(none)");
    if (want) {
      EXPECT_NE(m->find(*want), std::string::npos) << *m;
      EXPECT_NE(m->find("\"Mask\": \"/////w==\""), std::string::npos) << *m;
    }
  }
}

}  // namespace
}  // namespace kelva
