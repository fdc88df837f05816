// The telnet output filter, one read at a time: command sequences out, negotiation answers back.
#include <cstdint>

#include "telnet/telnet.h"

namespace kelva {

namespace {

constexpr unsigned char IAC = 0xFF, SB = 0xFA, SE = 0xF0;

std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// Whether `read` holds exactly `seq` right after position `i` (all of it inside this read).
bool follows(std::string_view read, std::size_t i, std::string_view seq) {
  return read.size() - (i + 1) >= seq.size() && read.compare(i + 1, seq.size(), seq) == 0;
}

struct negotiation {
  std::string request;  // the bytes after IAC
  std::string answer;   // one write
};

const std::vector<negotiation>& negotiations() {
  static const std::vector<negotiation> table = {
      // DO NAWS: a window of 32639 columns by 32639 rows.
      {bytes({0xFD, 0x1F}), bytes({0xFF, 0xFA, 0x1F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF, 0xF0})},
      // SB TERMINAL-TYPE SEND IAC SE: we are an UNKNOWN terminal.
      {bytes({0xFA, 0x18, 0x01, 0xFF, 0xF0}), bytes({0xFF, 0xFA, 0x18, 0x00}) + "UNKNOWN" + bytes({0xFF, 0xF0})},
      // DO ECHO: WILL ECHO.
      {bytes({0xFD, 0x01}), bytes({0xFF, 0xFB, 0x01})},
      // WILL ECHO: DONT ECHO.
      {bytes({0xFB, 0x01}), bytes({0xFF, 0xFE, 0x01})},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& telnetOpeningOffers() {
  // Never destroyed: a reader may still be writing them while the process ends.
  static const auto* offers = new std::vector<std::string>{
      bytes({0xFF, 0xFB, 0x18}),  // WILL TERMINAL-TYPE
      bytes({0xFF, 0xFB, 0x1F}),  // WILL NAWS
      bytes({0xFF, 0xFC, 0x20}),  // WONT TERMINAL-SPEED
      bytes({0xFF, 0xFC, 0x27}),  // WONT NEW-ENVIRON
      bytes({0xFF, 0xFC, 0x23}),  // WONT X-DISPLAY-LOCATION
      bytes({0xFF, 0xFB, 0x01}),  // WILL ECHO
      bytes({0xFF, 0xFE, 0x01}),  // DONT ECHO
  };
  return *offers;
}

telnetFiltered filterTelnetRead(std::string_view read) {
  telnetFiltered out;
  out.block.reserve(read.size());
  const std::size_t n = read.size();
  std::size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(read[i]);
    if (c != IAC) {
      out.block.push_back(read[i]);
      ++i;
      continue;
    }
    for (const auto& neg : negotiations())
      if (follows(read, i, neg.request)) {
        out.writes.push_back(neg.answer);
        break;
      }
    if (i + 1 >= n) break;  // the sequence is cut by the end of this read
    const auto cmd = static_cast<unsigned char>(read[i + 1]);
    if (cmd >= 251) {
      // WILL, WONT, DO, DONT and a doubled IAC: three bytes, the IAC included.
      i += 3;
    } else if (cmd == SB) {
      // Up to and including the first IAC SE after the IAC; without one, only IAC SB go.
      std::size_t j = i + 2;
      while (j + 1 < n && !(static_cast<unsigned char>(read[j]) == IAC && static_cast<unsigned char>(read[j + 1]) == SE))
        ++j;
      i = j + 1 < n ? j + 2 : i + 2;
    } else {
      i += 2;
    }
  }
  if (!out.block.empty()) {
    if (out.block.find(" the CLI by ") != std::string::npos)
      out.writes.push_back("\r");
    else
      out.handOver = true;
  }
  return out;
}

}  // namespace kelva
