// Reading the devices' answers: the version answer, the device record in its three forms, and
// the record's JSON form for the page.
#include <array>
#include <cstdint>
#include <cstdio>

#include "discovery/iface.h"
#include "discovery/protocol.h"
#include "platform/json.h"

namespace kelva {

namespace {

bool isSep(char c) { return c == '#' || c == '@'; }

// The pieces of `s` between separators, empty pieces dropped.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || isSep(s[i])) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The pieces of `s` between each `sep`, empty pieces kept.
std::vector<std::string_view> splitKeep(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::string ip4Bytes(std::string_view text) {
  auto b = parseIp4(std::string(text));
  if (!b) return {};
  return std::string(b->begin(), b->end());
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits at `p` as one byte.
bool hexByte(std::string_view p, char& out) {
  int hi = hexVal(p[0]), lo = hexVal(p[1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<char>(hi << 4 | lo);
  return true;
}

bool macLength(size_t n) { return n == 6 || n == 8 || n == 20; }

std::string base64(std::string_view in) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = std::uint8_t(in[i]) << 16 | std::uint8_t(in[i + 1]) << 8 | std::uint8_t(in[i + 2]);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  if (in.size() - i == 1) {
    std::uint32_t v = std::uint8_t(in[i]) << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (in.size() - i == 2) {
    std::uint32_t v = std::uint8_t(in[i]) << 16 | std::uint8_t(in[i + 1]) << 8;
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

std::string dotted4(std::string_view b) {
  std::array<std::uint8_t, 4> a{};
  for (int i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(b[i]);
  return dotted(a);
}

}  // namespace

std::optional<std::string> parseVersionAnswer(std::string_view datagram) {
  auto pieces = splitKeep(datagram, '_');
  if (pieces.size() < 3) return std::nullopt;
  return std::string(pieces[2]);
}

std::optional<std::string> parseMac(std::string_view s) {
  std::string out;
  if (s.size() >= 3 && (s[2] == ':' || s[2] == '-')) {
    // "xx:xx:...": groups of two digits, every separator the same as the first.
    if ((s.size() + 1) % 3 != 0 || !macLength((s.size() + 1) / 3)) return std::nullopt;
    for (size_t x = 0; x < s.size(); x += 3) {
      if (x + 2 < s.size() && s[x + 2] != s[2]) return std::nullopt;
      char b;
      if (!hexByte(s.substr(x, 2), b)) return std::nullopt;
      out.push_back(b);
    }
    return out;
  }
  if (s.size() >= 5 && s[4] == '.') {
    // "xxxx.xxxx.xxxx": groups of four digits.
    if ((s.size() + 1) % 5 != 0 || !macLength((s.size() + 1) / 5 * 2)) return std::nullopt;
    for (size_t x = 0; x < s.size(); x += 5) {
      if (x + 4 < s.size() && s[x + 4] != '.') return std::nullopt;
      char b1, b2;
      if (!hexByte(s.substr(x, 2), b1) || !hexByte(s.substr(x + 2, 2), b2)) return std::nullopt;
      out.push_back(b1);
      out.push_back(b2);
    }
    return out;
  }
  return std::nullopt;
}

std::optional<dev> parseRawByPosition(std::string_view s) {
  dev d;
  size_t p = 0;
  // The bytes up to the next "#", which is passed over.
  auto upToHash = [&](std::string& out) {
    const size_t h = s.find('#', p);
    if (h == std::string_view::npos) return false;
    out = s.substr(p, h - p);
    p = h + 1;
    return true;
  };
  // Exactly `n` bytes, whatever they hold, then a "#".
  auto fixed = [&](size_t n, std::string& out) {
    if (s.size() - p < n + 1 || s[p + n] != '#') return false;
    out = s.substr(p, n);
    p += n + 1;
    return true;
  };
  if (!upToHash(d.Serial) || d.Serial.empty() || !upToHash(d.Version) || !fixed(4, d.Ip) || !fixed(4, d.Mask) ||
      !upToHash(d.Hostname) || p == s.size())
    return std::nullopt;
  d.Identify = static_cast<std::uint8_t>(s[p++]);
  for (; p < s.size(); p += 7) {
    if (s.size() - p < 7 || s[p] != '#') return std::nullopt;
    d.Macs.emplace_back(s.substr(p + 1, 6));
  }
  return d;
}

std::optional<dev> parseDeviceRecord(std::string_view datagram, const std::string& srcIp, const versionLookup& versionOf) {
  auto f = fields(datagram);
  dev d;
  if (f.size() >= 6) {
    const bool text = datagram.find('@') != std::string_view::npos;
    d.Serial = f[0];
    d.Version = f[1];
    d.Hostname = f[4];
    d.Identify = static_cast<std::uint8_t>(f[5][0]);
    if (text) {
      d.Ip = ip4Bytes(splitKeep(f[2], ';')[0]);
      d.Mask = ip4Bytes(f[3]);
      if (f.size() >= 7)
        for (auto entry : splitKeep(f[6], ';')) d.Macs.push_back(parseMac(entry).value_or(std::string()));
    } else {
      d.Ip = f[2];
      d.Mask = f[3];
      for (size_t i = 6; i < f.size(); ++i) d.Macs.emplace_back(f[i]);
    }
    // A raw answer whose address, mask or MAC bytes hold a "#" or "@" comes apart at them. Where
    // that leaves no usable record, the answer is read by position instead, if it fits.
    const bool usable = text ? !d.Ip.empty() : d.Ip.size() == 4 && d.Mask.size() == 4;
    if (!usable)
      if (auto raw = parseRawByPosition(datagram)) return raw;
    return d;
  }
  // Short form: a bare serial. An answer holding separators is first read by position as a raw
  // answer (separator bytes in its address can leave fewer than six fields), else it gives its
  // first field.
  if (f.empty()) return std::nullopt;
  const bool bare = f.size() == 1 && f[0].size() == datagram.size();
  if (!bare)
    if (auto raw = parseRawByPosition(datagram)) return raw;
  std::string_view serial = bare ? datagram : f[0];
  if (!serial.empty() && serial.back() == '\0') serial.remove_suffix(1);
  if (serial.empty()) return std::nullopt;
  d.Serial = serial;
  d.Ip = ip4Bytes(srcIp);
  d.Mask = std::string(4, '\xFF');
  if (versionOf) d.Version = versionOf(srcIp);
  return d;
}

std::optional<std::string> ipText(std::string_view b) {
  if (b.empty()) return std::string();
  if (b.size() == 4) return dotted4(b);
  if (b.size() != 16) return std::nullopt;
  if (b.substr(0, 12) == std::string_view("\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 12)) return dotted4(b.substr(12));
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) g[i] = std::uint8_t(b[2 * i]) << 8 | std::uint8_t(b[2 * i + 1]);
  // The first longest run of at least two zero groups becomes "::".
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", g[i]);
    out += hex;
  }
  return out;
}

std::optional<ojson> devRecord(const dev& d) {
  auto ip = ipText(d.Ip);
  if (!ip) return std::nullopt;
  ojson macs = ojson::array();
  for (const auto& m : d.Macs) macs.push_back(m.empty() ? ojson(nullptr) : ojson(base64(m)));
  ojson data;
  data["Serial"] = d.Serial;
  data["Ip"] = *ip;
  data["Mask"] = d.Mask.empty() ? ojson(nullptr) : ojson(base64(d.Mask));
  data["Version"] = d.Version;
  data["Hostname"] = d.Hostname;
  data["Identify"] = d.Identify;
  data["Macs"] = std::move(macs);
  return data;
}

}  // namespace kelva
