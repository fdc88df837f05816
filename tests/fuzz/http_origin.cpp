// The WebSocket handshake's Origin rule, fed with any "Origin" and "Host" values (the input's
// first two lines; a missing line is a missing header).
#include <cctype>
#include <optional>
#include <string>

#include "app/routes.h"
#include "fuzz.h"

namespace {

std::string cased(std::string_view s, int (*f)(int)) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(f(static_cast<unsigned char>(c)));
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kelva::originAllowed;
  const auto in = fuzz::lines(fuzz::bytes(data, size), 2);
  const std::string_view origin = in[0];
  const std::optional<std::string_view> host = in.size() > 1 ? std::optional(in[1]) : std::nullopt;

  const bool allowed = originAllowed(origin, host);
  FUZZ_CHECK(!originAllowed(std::nullopt, host));
  FUZZ_CHECK(!originAllowed(origin, std::nullopt));
  if (!host) FUZZ_CHECK(!allowed);

  // Scheme and host compare without regard to case, on either side.
  const std::string up = cased(origin, ::toupper), low = cased(origin, ::tolower);
  if (host) {
    const std::string hostUp = cased(*host, ::toupper), hostLow = cased(*host, ::tolower);
    FUZZ_CHECK(originAllowed(up, hostLow) == allowed);
    FUZZ_CHECK(originAllowed(low, hostUp) == allowed);
  }
  if (!allowed) return 0;

  // An allowed origin is an absolute URL whose authority names no user and holds no blank or
  // control character.
  const auto sep = origin.find("://");
  FUZZ_CHECK(sep != std::string_view::npos && sep > 0);
  const auto rest = origin.substr(sep + 3);
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  FUZZ_CHECK(!authority.empty());
  FUZZ_CHECK(authority.find('@') == std::string_view::npos);
  for (unsigned char c : authority) FUZZ_CHECK(c > ' ' && c != 0x7f);
  return 0;
}
