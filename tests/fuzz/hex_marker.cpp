// The Intel HEX reading of the firmware catalogue: the data bytes of an image and the marker
// that names its model and version. The first input byte picks what the rest is:
//  - even: an image text as a file in ./Frmw/ might hold it;
//  - odd: data bytes, which the harness writes as a well-formed image (record lengths, line
//    ends and records of other types chosen by the input) and expects back exactly.
// Either way the marker found must be the leftmost one the plain reading of the rule gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "frmw/catalogue.h"
#include "fuzz.h"

namespace {

using namespace kelva;

// The marker rule read plainly: the leftmost "KELVA_" that is followed, before the next line
// feed, by a "_" and then a zero byte. Its text up to the first zero byte, split at every "_",
// gives model and version; fewer than three pieces give nothing.
frmwFileVer plainMarker(std::string_view t) {
  for (std::size_t at = t.find("KELVA_"); at != std::string_view::npos; at = t.find("KELVA_", at + 1)) {
    const std::size_t from = at + 6;
    const std::size_t lineEnd = std::min(t.find('\n', from), t.size());
    const std::size_t us = t.find('_', from);
    if (us >= lineEnd) continue;
    const std::size_t zeroAfter = t.find('\0', us + 1);
    if (zeroAfter >= lineEnd) continue;
    const std::string_view cut = t.substr(at, t.find('\0', from) - at);
    std::vector<std::string_view> pieces;
    for (std::size_t p = 0;;) {
      const std::size_t q = cut.find('_', p);
      pieces.push_back(cut.substr(p, q == std::string_view::npos ? q : q - p));
      if (q == std::string_view::npos) break;
      p = q + 1;
    }
    if (pieces.size() < 3) return {};
    return {std::string(pieces[1]), std::string(pieces[2])};
  }
  return {};
}

std::string hex2(unsigned v) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[(v >> 4) & 15], digits[v & 15]};
}

// One record: ":" count address type data checksum.
std::string record(unsigned address, unsigned type, std::string_view data, bool lowerCase) {
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 255) + type;
  std::string r = ":" + hex2(static_cast<unsigned>(data.size())) + hex2(address >> 8) + hex2(address & 255) + hex2(type);
  for (unsigned char c : data) {
    r += hex2(c);
    sum += c;
  }
  r += hex2((0x100 - (sum & 255)) & 255);
  if (lowerCase)
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

void checkMarker(std::string_view image, bool read, const std::string& data) {
  const frmwFileVer fv = getFrwmFileVer(image);
  const frmwFileVer want = read ? plainMarker(data) : frmwFileVer{};
  FUZZ_CHECK(fv.model == want.model);
  FUZZ_CHECK(fv.version == want.version);
  if (read) {
    const frmwFileVer direct = markerFileVer(data);
    FUZZ_CHECK(direct.model == want.model && direct.version == want.version);
  }
  for (const auto* s : {&fv.model, &fv.version})
    FUZZ_CHECK(s->find('_') == std::string::npos && s->find('\0') == std::string::npos);
}

void anyText(std::string_view image) {
  std::string data = "left over";
  const bool read = hexDataBytes(image, data);
  if (!read) FUZZ_CHECK(data.empty());
  FUZZ_CHECK(data.size() <= image.size() / 2);
  checkMarker(image, read, data);
}

void roundTrip(FuzzedDataProvider& in) {
  const bool crlf = in.ConsumeBool();
  const bool lowerCase = in.ConsumeBool();
  const std::string data = in.ConsumeRemainingBytesAsString();
  // Record lengths and the records of other types come from the data's own bytes, so the
  // layout varies with the input without using it up.
  std::string image;
  const char* eol = crlf ? "\r\n" : "\n";
  if (!data.empty() && data[0] & 1) image += record(0, 4, std::string("\x08\x00", 2), lowerCase) + eol;
  for (std::size_t off = 0, i = 0; off < data.size(); ++i) {
    const std::size_t len = std::min<std::size_t>(data.size() - off, 1 + static_cast<unsigned char>(data[i % data.size()]) % 32);
    image += record(static_cast<unsigned>(off & 0xFFFF), 0, std::string_view(data).substr(off, len), lowerCase) + eol;
    off += len;
    if (static_cast<unsigned char>(data[i % data.size()]) % 7 == 0)
      image += record(0, 4, std::string("\x08\x01", 2), lowerCase) + eol;  // another segment
  }
  image += record(0, 1, {}, false) + eol;
  std::string back;
  FUZZ_CHECK(hexDataBytes(image, back));
  FUZZ_CHECK(back == data);
  checkMarker(image, true, data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    anyText(fuzz::bytes(data + 1, size - 1));
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    roundTrip(in);
  }
  return 0;
}
