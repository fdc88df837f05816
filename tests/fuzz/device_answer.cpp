// The readings of the devices' answers, fed with any datagram: the device record in each of its
// forms (and the raw form read by position) and its JSON form for the page, the version and reboot answers, link-layer address
// texts and address texts.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "discovery/iface.h"
#include "discovery/protocol.h"
#include "platform/pagemsg.h"
#include "fuzz.h"

namespace {

using namespace kelva;

const std::string kSrcIp = "10.77.0.20";
const std::string kSrcBytes("\x0a\x4d\x00\x14", 4);
const std::string kLookedUp = "LOOKED-UP";

bool holds(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string base64Decode(std::string_view in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  FUZZ_CHECK(in.size() % 4 == 0);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const auto v = abc.find(c);
    FUZZ_CHECK(v != std::string::npos);
    acc = acc << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// The record's JSON form holds the record: members in their order, the address as its text,
// mask and link-layer addresses as base64 of their bytes (null when empty).
void checkAnnouncement(const dev& d) {
  const auto ip = ipText(d.Ip);
  const auto rec = devRecord(d);
  const auto msg = rec ? std::optional<std::string>(toPage::discoveryAdd(*rec)) : std::nullopt;
  FUZZ_CHECK(msg.has_value() == ip.has_value());
  if (!msg) return;
  const auto j = nlohmann::ordered_json::parse(*msg);  // what the page gets must be JSON
  FUZZ_CHECK(j.size() == 2 && j.begin().key() == "Cmd" && j["Cmd"] == "discoveryAdd");
  const auto& data = j["Data"];
  static const std::array<const char*, 7> names = {"Serial", "Ip", "Mask", "Version", "Hostname", "Identify", "Macs"};
  FUZZ_CHECK(data.size() == names.size());
  auto it = data.begin();
  for (const char* n : names) FUZZ_CHECK((it++).key() == n);
  FUZZ_CHECK(data["Ip"] == *ip);
  FUZZ_CHECK(data["Identify"] == d.Identify);
  if (d.Mask.empty())
    FUZZ_CHECK(data["Mask"].is_null());
  else
    FUZZ_CHECK(base64Decode(data["Mask"].get<std::string>()) == d.Mask);
  FUZZ_CHECK(data["Macs"].is_array() && data["Macs"].size() == d.Macs.size());
  for (std::size_t i = 0; i < d.Macs.size(); ++i) {
    if (d.Macs[i].empty())
      FUZZ_CHECK(data["Macs"][i].is_null());
    else
      FUZZ_CHECK(base64Decode(data["Macs"][i].get<std::string>()) == d.Macs[i]);
  }
  // Texts that are plain ASCII go out as they are.
  if (ascii(d.Serial)) FUZZ_CHECK(data["Serial"] == d.Serial);
  if (ascii(d.Hostname)) FUZZ_CHECK(data["Hostname"] == d.Hostname);
}

void checkRecord(std::string_view datagram) {
  int lookups = 0;
  const auto rec = parseDeviceRecord(datagram, kSrcIp, [&](const std::string& src) {
    ++lookups;
    FUZZ_CHECK(src == kSrcIp);
    return kLookedUp;
  });
  FUZZ_CHECK(lookups <= 1);
  if (!rec) {
    FUZZ_CHECK(lookups == 0);
    return;
  }
  // Whatever the form, the texts of a record come from the answer (the short form's version
  // from the version table), and the serial is never empty.
  FUZZ_CHECK(!rec->Serial.empty());
  FUZZ_CHECK(holds(datagram, rec->Serial));
  FUZZ_CHECK(holds(datagram, rec->Hostname));
  FUZZ_CHECK(rec->Identify >= 0 && rec->Identify <= 255);
  if (lookups == 1) {
    // The short form: the sender's address, a full mask, the version of the table.
    FUZZ_CHECK(rec->Version == kLookedUp);
    FUZZ_CHECK(rec->Ip == kSrcBytes);
    FUZZ_CHECK(rec->Mask == std::string(4, '\xFF'));
    FUZZ_CHECK(rec->Macs.empty());
  } else {
    FUZZ_CHECK(holds(datagram, rec->Version));
  }
  checkAnnouncement(*rec);
}

// A raw answer read by position is exactly its fields, each after a "#": writing the record
// again in the raw layout gives the datagram back.
void checkRawByPosition(std::string_view datagram) {
  const auto rec = parseRawByPosition(datagram);
  if (!rec) return;
  FUZZ_CHECK(!rec->Serial.empty());
  FUZZ_CHECK(rec->Ip.size() == 4 && rec->Mask.size() == 4);
  FUZZ_CHECK(rec->Identify >= 0 && rec->Identify <= 255);
  std::string again = rec->Serial + "#" + rec->Version + "#" + rec->Ip + "#" + rec->Mask + "#" + rec->Hostname + "#";
  again.push_back(static_cast<char>(rec->Identify));
  for (const auto& m : rec->Macs) {
    FUZZ_CHECK(m.size() == 6);
    again += "#" + m;
  }
  FUZZ_CHECK(again == datagram);
  checkAnnouncement(*rec);
}

void checkVersionAnswer(std::string_view datagram) {
  const auto v = parseVersionAnswer(datagram);
  const auto first = datagram.find('_');
  const auto second = first == std::string_view::npos ? first : datagram.find('_', first + 1);
  FUZZ_CHECK(v.has_value() == (second != std::string_view::npos));
  if (!v) return;
  const auto third = datagram.find('_', second + 1);
  FUZZ_CHECK(*v == datagram.substr(second + 1, third == std::string_view::npos ? third : third - second - 1));
}

// A parsed link-layer address written again in the notation it came in gives the text back
// (digits in lower case).
void checkMac(std::string_view text) {
  const auto mac = parseMac(text);
  if (!mac) return;
  FUZZ_CHECK(mac->size() == 6 || mac->size() == 8 || mac->size() == 20);
  static const char hex[] = "0123456789abcdef";
  std::string again;
  const bool dots = text[2] != ':' && text[2] != '-';
  for (std::size_t i = 0; i < mac->size(); ++i) {
    if (i > 0 && (!dots || i % 2 == 0)) again.push_back(dots ? '.' : text[2]);
    again.push_back(hex[static_cast<unsigned char>((*mac)[i]) >> 4]);
    again.push_back(hex[static_cast<unsigned char>((*mac)[i]) & 15]);
  }
  FUZZ_CHECK(again == lower(text));
}

// An address text read back gives the bytes it was written from.
void checkIpText(std::string_view b) {
  const auto text = ipText(b);
  if (b.empty()) {
    FUZZ_CHECK(text && text->empty());
    return;
  }
  if (b.size() != 4 && b.size() != 16) {
    FUZZ_CHECK(!text);
    return;
  }
  FUZZ_CHECK(text.has_value());
  const bool mapped = b.size() == 16 && b.substr(0, 12) == std::string_view("\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 12);
  if (b.size() == 4 || mapped) {
    const auto back = parseIp4(*text);
    FUZZ_CHECK(back && std::string(back->begin(), back->end()) == b.substr(b.size() - 4));
    return;
  }
  FUZZ_CHECK(*text == lower(*text));
  std::array<unsigned char, 16> back{};
  FUZZ_CHECK(inet_pton(AF_INET6, text->c_str(), back.data()) == 1);
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(back.data()), 16) == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto datagram = fuzz::bytes(data, size);
  checkRecord(datagram);
  checkRawByPosition(datagram);
  checkVersionAnswer(datagram);
  FUZZ_CHECK(isRebootAnswer(datagram) == (datagram == "Rebooting...\n"));
  checkMac(datagram);
  checkIpText(datagram);
  // Address fields are pieces of answers: the first 16 and the last 4 bytes as well.
  if (size >= 16) checkIpText(datagram.substr(0, 16));
  if (size >= 4) checkIpText(datagram.substr(size - 4));
  return 0;
}
