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

// The bytes of the regular file `p` into `out`, when it holds at most kImageMax of them. The
// size is asked first and the reading stops past the limit, so a file that grows meanwhile is
// never read whole either. A larger file is logged by its name; anything else that cannot be
// read (a folder, for one) is passed over without a word.
bool readImage(const std::filesystem::path& p, std::string& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return false;
  const std::uintmax_t size = std::filesystem::file_size(p, ec);
  if (ec) return false;
  auto tooLarge = [&] {
    logLine("getFrmwFiles: " + p.generic_string() + " is larger than 16 MiB, not listed");
    return false;
  };
  if (size > kImageMax) return tooLarge();
  std::ifstream f(p, std::ios::binary);
  if (!f) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(size));
  std::array<char, 1 << 16> buf;
  while (f.read(buf.data(), buf.size()) || f.gcount() > 0) {
    out.append(buf.data(), static_cast<std::size_t>(f.gcount()));
    if (out.size() > kImageMax) return tooLarge();
  }
  return !f.bad();
}

// Enters `name` when its image fits the type and carries a version.
void consider(frmwListing& l, std::string_view typeCode, const std::string& name, std::string_view bytes,
              FrmwSource src) {
  frmwFileVer fv = getFrwmFileVer(bytes);
  if (fv.model.empty() || fv.version.empty() || !modelFits(fv.model, typeCode)) return;
  l.files[name] = fv.version;
  l.sources[name] = src;
}

}  // namespace

bool hexDataBytes(std::string_view image, std::string& out) {
  out.clear();
  size_t pos = 0;
  while (pos <= image.size()) {
    size_t nl = image.find('\n', pos);
    std::string_view line = image.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > 8 && line[0] == ':' && line[7] == '0' && line[8] == '0') {
      const size_t count = hexByte(line[1], line[2]);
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

bool isHexName(std::string_view name) {
  size_t dot = name.rfind('.');
  return (dot == std::string_view::npos ? name : name.substr(dot + 1)) == "hex";
}

bool modelFits(std::string_view model, std::string_view typeCode) {
  if (typeCode == std::string_view("\xFF\xFF", 2)) return true;
  return !model.empty() && !typeCode.empty() && model[0] == typeCode[0];
}

frmwListing listFrmwFiles(std::string_view typeCode, const EmbedTree& builtin, const std::filesystem::path& folder) {
  frmwListing l;
  std::vector<const EmbeddedFile*> embedded;
  for (const auto& f : builtin.files()) embedded.push_back(&f);
  std::sort(embedded.begin(), embedded.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* f : embedded)
    if (isHexName(f->name)) consider(l, typeCode, std::string(f->name), f->data, FrmwSource::builtin);

  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    try {
      names.push_back(it->path().filename().string());
    } catch (const std::exception&) {
      // A name the system cannot give as narrow text (Windows): not listed.
    }
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!isHexName(name)) continue;
    std::string bytes;
    if (readImage(folder / name, bytes)) consider(l, typeCode, name, bytes, FrmwSource::folder);
  }
  return l;
}

std::string frmwFilesMsg(const nlohmann::json& files) {
  ojson msg;
  msg["Cmd"] = "FrmwFiles";
  msg["Data"] = files;  // a sorted object: its members come out in ascending byte order of the names
  return dumpIndented(msg);
}

bool frmwFileSize(FrmwSource src, const std::string& name, std::uintmax_t& size, std::string& err) {
  if (src == FrmwSource::builtin) {
    const EmbeddedFile* f = embed::firmware().find(name);
    if (!f) {
      err = "open " + name + ": file does not exist";
      return false;
    }
    size = f->data.size();
    return true;
  }
  std::error_code ec;
  size = std::filesystem::file_size(std::filesystem::path(kFrmwFolder) / name, ec);
  if (ec) {
    err = ec.message();
    return false;
  }
  if (size > kImageMax) {
    err = name + " is larger than 16 MiB";
    return false;
  }
  return true;
}

std::unique_ptr<std::istream> openFrmwFile(FrmwSource src, const std::string& name, std::string& err) {
  if (src == FrmwSource::builtin) {
    const EmbeddedFile* f = embed::firmware().find(name);
    if (!f) {
      err = "open " + name + ": file does not exist";
      return nullptr;
    }
    return std::make_unique<std::istringstream>(std::string(f->data), std::ios::binary);
  }
  auto f = std::make_unique<std::ifstream>(std::filesystem::path(kFrmwFolder) / name, std::ios::binary);
  if (!*f) {
    err = std::strerror(errno);
    return nullptr;
  }
  return f;
}

void Frmw::getFrmwFiles(const nlohmann::json& data, PageConn& conn) {
  // The page sends the type code as JSON text, in which every byte 255 of an unset serial has
  // become U+FFFD.
  const std::string* typeText = textMember(data, "Type");
  const std::string type = typeText ? restoreUnsetBytes(*typeText) : std::string();
  frmwListing l = listFrmwFiles(type, embed::firmware(), kFrmwFolder);
  fsByFile = std::move(l.sources);
  conn.write(frmwFilesMsg(l.files));
}

}  // namespace kelva
