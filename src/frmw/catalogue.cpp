#include "frmw/catalogue.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "discovery/protocol.h"
#include "platform/json.h"
#include "platform/pagemsg.h"
#include "platform/log.h"

namespace kelva {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits as one byte; anything else gives 0.
unsigned char hexByte(char hi, char lo) {
  int h = hexDigit(hi), l = hexDigit(lo);
  return (h < 0 || l < 0) ? 0 : static_cast<unsigned char>(h * 16 + l);
}

// Set by inspectImage and compared by text in consider, which keeps silent on this one fault: a
// well-formed HEX file without a marker is not damaged.
constexpr const char* kNoMarker = "no version marker";

// Enters `name` when its image is sound, fits the type and carries a version. A damaged image is
// logged by `label`; one without a marker is passed over without a word.
void consider(frmwListing& l, std::string_view typeCode, const std::string& name, const std::string& label,
              std::string_view bytes, FrmwSource src) {
  const frmwImage img = inspectImage(bytes);
  if (!img.fault.empty()) {
    if (img.fault != kNoMarker) logLine("getFrmwFiles: " + label + " is damaged, not listed: " + img.fault);
    return;
  }
  if (!modelFits(img.fv.model, typeCode)) return;
  // A later image of the same name replaces the earlier one in both maps, so the two keep the same
  // names. A damaged or unfitting image returns before this and leaves the earlier entry standing.
  l.files[name] = img.fv.version;
  l.sources[name] = listedImage{src, img.fv.model, img.fv.version, imageDigest(bytes)};
}

std::string twoHex(unsigned v) {
  static const char* digits = "0123456789ABCDEF";
  return {digits[(v >> 4) & 15], digits[v & 15]};
}

}  // namespace

// `tooLarge` sets the size limit apart from other failures, because the listing logs only that
// one. After a failure `out` may hold part of the file and must not be used.
bool readImageFile(const std::filesystem::path& p, std::string& out, bool& tooLarge, std::string& err) {
  tooLarge = false;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) {
    err = ec ? ec.message() : "not a file";
    return false;
  }
  const std::uintmax_t size = std::filesystem::file_size(p, ec);
  if (ec) {
    err = ec.message();
    return false;
  }
  auto larger = [&] {
    tooLarge = true;
    err = "larger than 16 MiB";
    return false;
  };
  if (size > kImageMax) return larger();
  std::ifstream f(p, std::ios::binary);
  if (!f) {
    err = std::strerror(errno);
    return false;
  }
  out.clear();
  out.reserve(static_cast<std::size_t>(size));
  std::array<char, 1 << 16> buf;
  // The last, short read fails but still delivers bytes, which gcount reports: a file of 70000
  // bytes comes as 65536 and then 4464.
  while (f.read(buf.data(), buf.size()) || f.gcount() > 0) {
    out.append(buf.data(), static_cast<std::size_t>(f.gcount()));
    // Checked again while reading, since the file may have grown after its size was taken.
    if (out.size() > kImageMax) return larger();
  }
  if (f.bad()) {
    err = "read error";
    return false;
  }
  return true;
}

// Joins the payloads of the type 00 records in file order and ignores their addresses, so a marker
// split over two records comes out whole. ":0200000041427B" gives the two bytes "AB". Checksums
// are not looked at here; checkIntelHex does that beforehand in inspectImage.
bool hexDataBytes(std::string_view image, std::string& out) {
  out.clear();
  size_t pos = 0;
  while (pos <= image.size()) {
    size_t nl = image.find('\n', pos);
    std::string_view line = image.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > 8 && line[0] == ':' && line[7] == '0' && line[8] == '0') {
      const size_t count = hexByte(line[1], line[2]);
      // The payload starts at character 9, after the colon, length, address and type. A line too
      // short for its stated length voids the whole result, not just that record.
      if (line.size() < 9 + 2 * count) {
        out.clear();
        return false;
      }
      for (size_t i = 0; i < count; ++i) out.push_back(static_cast<char>(hexByte(line[9 + 2 * i], line[10 + 2 * i])));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

// "KELVA_ab_1.2" followed by a zero byte gives model "ab" and version "1.2"; pieces after the
// third are ignored. Both fields are empty when no marker is found.
frmwFileVer markerFileVer(std::string_view text) {
  static constexpr std::string_view prefix = "KELVA_";
  for (size_t pos = 0;;) {
    const size_t at = text.find(prefix, pos);
    if (at == std::string_view::npos) return {};
    // The marker runs within one line of the data: up to the next newline byte.
    const size_t from = at + prefix.size();
    const size_t end = std::min(text.find('\n', from), text.size());
    const std::string_view rest = text.substr(from, end - from);
    const size_t us = rest.find('_');
    if (us != std::string_view::npos && rest.find('\0', us + 1) != std::string_view::npos) {
      // This is the leftmost match. Its text up to the first zero byte, split at every "_".
      const std::string_view cut = text.substr(at, text.find('\0', from) - at);
      std::vector<std::string_view> pieces;
      for (size_t p = 0;;) {
        const size_t q = cut.find('_', p);
        pieces.push_back(cut.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
        if (q == std::string_view::npos) break;
        p = q + 1;
      }
      // The "_" found above may lie beyond the first zero byte: in "KELVA_ab", zero, "c_d", zero,
      // the cut text has only two pieces. The search ends here with nothing and does not try a
      // later marker.
      if (pieces.size() < 3) return {};
      return {std::string(pieces[1]), std::string(pieces[2])};
    }
    // No later "KELVA_" on this line matches either: its first "_" after the prefix lies at or
    // after this one's, and no zero byte follows this one's on the line. So every byte is
    // looked at a bounded number of times, whatever the data.
    if (end == text.size()) return {};
    pos = end + 1;
  }
}

frmwFileVer getFrwmFileVer(std::string_view image) {
  std::string data;
  if (!hexDataBytes(image, data)) return {};
  return markerFileVer(data);
}

// Returns the first fault found, or an empty string for a sound image. The checks build on each
// other: digits are verified before they are converted, and the record's size before its bytes are
// used.
std::string checkIntelHex(std::string_view image) {
  std::size_t pos = 0, lineNo = 0;
  bool ended = false;
  auto at = [&](const std::string& what) { return "line " + std::to_string(lineNo) + ": " + what; };
  while (pos < image.size()) {
    const std::size_t nl = image.find('\n', pos);
    std::string_view line = image.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? image.size() : nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Once the end-of-file record has been seen, only empty lines may follow.
    if (ended) {
      if (line.empty()) continue;
      return at(line == ":00000001FF" ? "a second end-of-file record" : "data after the end-of-file record");
    }
    if (line.empty() || line[0] != ':') {
      if (lineNo == 1) return "not an Intel HEX file";
      return at(line.empty() ? "an empty line" : "no start code \":\"");
    }
    const std::string_view digits = line.substr(1);
    for (char c : digits)
      if (hexDigit(c) < 0) return at("\"" + std::string(1, c) + "\" is not a hexadecimal digit");
    if (digits.size() % 2) return at("an odd number of hexadecimal digits");
    // Ten digits are the five bytes no record can do without: length, two of address, type and
    // checksum. This keeps b[3] within bounds and b.size() - 5 from wrapping below zero.
    if (digits.size() < 10) return at("too short for a record");
    std::vector<unsigned> b;
    for (std::size_t i = 0; i < digits.size(); i += 2) b.push_back(hexByte(digits[i], digits[i + 1]));
    const unsigned count = b[0], type = b[3];
    if (b.size() != count + 5)
      return at("the length byte says " + std::to_string(count) + " data bytes, the record holds " +
                std::to_string(b.size() - 5));
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < b.size(); ++i) sum += b[i];
    // The checksum brings the sum of all bytes to zero modulo 256. For ":00000001FF" the sum is 1,
    // so FF is needed; the outer mask turns 0x100 into 0 when the sum's low byte is already zero.
    const unsigned needed = (0x100 - (sum & 0xFF)) & 0xFF;
    if (b.back() != needed) return at("checksum " + twoHex(b.back()) + ", the record needs " + twoHex(needed));
    // Each type but data has its own length: end of file none, the segment and linear address
    // records two bytes, the start address records four.
    static constexpr int kLength[] = {-1, 0, 2, 4, 2, 4};
    // Must come before the table lookup, which has entries for types 0 to 5 only.
    if (type > 5) return at("unknown record type " + twoHex(type));
    if (kLength[type] >= 0 && count != static_cast<unsigned>(kLength[type]))
      return at("a record of type " + twoHex(type) + " holds " + std::to_string(kLength[type]) + " bytes, not " +
                std::to_string(count));
    if (type == 1) ended = true;
  }
  if (!ended) return lineNo == 0 ? "not an Intel HEX file" : "no end-of-file record";
  return "";
}

frmwImage inspectImage(std::string_view image) {
  frmwImage out;
  out.fault = checkIntelHex(image);
  if (!out.fault.empty()) return out;
  out.fv = getFrwmFileVer(image);
  // A marker with an empty piece counts as none: "KELVA__1.2" has no model. An empty fault
  // therefore means that both model and version are filled.
  if (out.fv.model.empty() || out.fv.version.empty()) {
    out.fv = {};
    out.fault = kNoMarker;
  }
  return out;
}

// std::hash promises equal results only within one run of the program, so a digest must not be
// stored and compared in a later run.
std::size_t imageDigest(std::string_view image) { return std::hash<std::string_view>{}(image); }

// The match is case-sensitive and looks at the last extension only: "a.HEX" and "a.hex.bak" fail,
// while a file named just "hex" passes.
bool isHexName(std::string_view name) {
  size_t dot = name.rfind('.');
  return (dot == std::string_view::npos ? name : name.substr(dot + 1)) == "hex";
}

// Two 0xFF bytes, the type code of an unset serial, fit any model. Otherwise only the first bytes
// are compared, so model "A1" fits type "A7"; an empty type code fits nothing.
bool modelFits(std::string_view model, std::string_view typeCode) {
  if (typeCode == std::string_view("\xFF\xFF", 2)) return true;
  return !model.empty() && !typeCode.empty() && model[0] == typeCode[0];
}

// Built-in images are entered first, so that a sound, fitting image in the folder takes the place
// of a built-in one with the same name.
frmwListing listFrmwFiles(std::string_view typeCode, const EmbedTree& builtin, const std::filesystem::path& folder) {
  frmwListing l;
  std::vector<const EmbeddedFile*> embedded;
  for (const auto& f : builtin.files()) embedded.push_back(&f);
  std::sort(embedded.begin(), embedded.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* f : embedded)
    if (isHexName(f->name))
      consider(l, typeCode, std::string(f->name), "built-in " + std::string(f->name), f->data, FrmwSource::builtin);

  std::error_code ec;
  std::vector<std::string> names;
  // A folder that cannot be opened sets `ec` and the loop does not run, which leaves the built-in
  // images alone in the list. An error midway keeps the names gathered so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    try {
      names.push_back(it->path().filename().string());
    } catch (const std::exception&) {
      // A name the system cannot give as narrow text (Windows): not listed.
    }
  }
  // Directory order is unspecified; sorting gives the log lines a steady order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!isHexName(name)) continue;
    std::string bytes, err;
    bool tooLarge = false;
    const std::filesystem::path p = folder / name;
    if (readImageFile(p, bytes, tooLarge, err))
      consider(l, typeCode, name, p.generic_string(), bytes, FrmwSource::folder);
    else if (tooLarge)
      logLine("getFrmwFiles: " + p.generic_string() + " is larger than 16 MiB, not listed");
    // Anything else that cannot be read (a folder, for one) is passed over without a word.
  }
  return l;
}

// Returns the bytes that were just checked, so the caller has no need to open the file again. Each
// empty result comes with a reason in `err`.
std::optional<std::string> loadListedImage(const std::string& name, const listedImage& listed, std::string& err) {
  std::string bytes;
  if (listed.source == FrmwSource::builtin) {
    const EmbeddedFile* f = embed::firmware().find(name);
    if (!f) {
      err = "the built-in " + name + " is missing";
      return std::nullopt;
    }
    bytes.assign(f->data);
  } else {
    bool tooLarge = false;
    std::string why;
    if (!readImageFile(std::filesystem::path(kFrmwFolder) / name, bytes, tooLarge, why)) {
      err = std::string(kFrmwFolder) + name + " cannot be read: " + why;
      return std::nullopt;
    }
  }
  const frmwImage img = inspectImage(bytes);
  if (!img.fault.empty()) {
    err = name + " is damaged: " + img.fault;
    return std::nullopt;
  }
  // The digest covers the whole file, so an image whose contents changed under the same model and
  // version is normally refused too.
  if (img.fv.model != listed.model || img.fv.version != listed.version || imageDigest(bytes) != listed.digest) {
    err = name + " has changed since it was listed";
    return std::nullopt;
  }
  return bytes;
}

void Frmw::GetFrmwFiles(const nlohmann::json& data, PageConn& conn, FrmwPage& page, FrmwReport& report) {
  report.step({"", "listing the firmware images", "nothing half done: no device is touched"});
  // The page sends the type code as JSON text, in which every byte 255 of an unset serial has
  // become U+FFFD.
  const std::string* typeText = textMember(data, "Type");
  const std::string type = typeText ? restoreUnsetBytes(*typeText) : std::string();
  frmwListing l = listFrmwFiles(type, embed::firmware(), kFrmwFolder);
  page.fsByFile = std::move(l.sources);
  conn.write(toPage::frmwFiles(l.files));
}

}  // namespace kelva
