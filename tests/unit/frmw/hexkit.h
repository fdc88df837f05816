#pragma once
// Intel HEX images made for the firmware tests.
#include <string>

namespace kelva {
namespace hexkit {

using namespace std::string_literals;

// Intel HEX text for `data`: `perRecord` data bytes a record, with correct checksums, an
// address record first and the end record last, each line ended by `eol`.
inline std::string hexOf(const std::string& data, size_t perRecord = 16, const std::string& eol = "\n") {
  auto rec = [](unsigned addr, unsigned type, const std::string& bytes) {
    std::string body;
    body.push_back(static_cast<char>(bytes.size()));
    body.push_back(static_cast<char>(addr >> 8));
    body.push_back(static_cast<char>(addr & 0xFF));
    body.push_back(static_cast<char>(type));
    body += bytes;
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    body.push_back(static_cast<char>(-sum & 0xFF));
    static const char* digits = "0123456789ABCDEF";
    std::string line = ":";
    for (unsigned char c : body) line += {digits[c >> 4], digits[c & 15]};
    return line;
  };
  std::string out = rec(0, 4, "\x08\x00"s) + eol;
  for (size_t i = 0; i < data.size(); i += perRecord) out += rec(static_cast<unsigned>(i), 0, data.substr(i, perRecord)) + eol;
  return out + ":00000001FF" + eol;
}

inline std::string filler(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// A sound image of `model` and `version`, its marker amid filler, CR LF line ends.
inline std::string image(const std::string& model, const std::string& version) {
  return hexOf(filler(30) + "KELVA_" + model + "_" + version + '\0' + filler(30), 16, "\r\n");
}

}  // namespace hexkit
}  // namespace kelva
