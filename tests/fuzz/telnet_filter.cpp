// The telnet output filter on one read from a switch, fed with any bytes: what reaches the caller and what is
// written back.
#include <algorithm>
#include <string>

#include "fuzz.h"
#include "telnet/telnet.h"

namespace {

using namespace kelva;

std::string B(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// Every answer the session ever writes for one read.
bool knownAnswer(const std::string& w) {
  static const std::string answers[] = {
      B({0xFF, 0xFA, 0x1F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF, 0xF0}),  // our window size
      B({0xFF, 0xFA, 0x18, 0x00}) + "UNKNOWN" + B({0xFF, 0xF0}),   // our terminal type
      B({0xFF, 0xFB, 0x01}),                                      // WILL ECHO
      B({0xFF, 0xFE, 0x01}),                                      // DONT ECHO
  };
  return std::find(std::begin(answers), std::end(answers), w) != std::end(answers);
}

// Whether `part` can be taken from `whole` by leaving bytes out.
bool subsequence(std::string_view part, std::string_view whole) {
  std::size_t i = 0;
  for (char c : whole)
    if (i < part.size() && part[i] == c) ++i;
  return i == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = fuzz::bytes(data, size);
  const telnetFiltered s = filterTelnetRead(read);

  // The caller gets the switch's bytes in their order, command sequences taken out: never an
  // IAC byte.
  FUZZ_CHECK(subsequence(s.block, read));
  FUZZ_CHECK(s.block.find('\xFF') == std::string::npos);
  if (read.find('\xFF') == std::string_view::npos) FUZZ_CHECK(s.block == read);

  // Answers: one per request, each a known one, and a lone "\r" last for the CLI banner.
  const bool banner = s.block.find(" the CLI by ") != std::string::npos;
  const auto iacs = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\xFF'));
  FUZZ_CHECK(s.writes.size() <= iacs + (banner ? 1 : 0));
  for (std::size_t i = 0; i < s.writes.size(); ++i) {
    if (banner && i + 1 == s.writes.size())
      FUZZ_CHECK(s.writes[i] == "\r");
    else
      FUZZ_CHECK(knownAnswer(s.writes[i]));
  }
  FUZZ_CHECK(s.handOver == (!s.block.empty() && !banner));

  // Nothing is carried over: the same read is filtered the same way again.
  const telnetFiltered again = filterTelnetRead(read);
  FUZZ_CHECK(again.block == s.block && again.writes == s.writes && again.handOver == s.handOver);
  return 0;
}
