/*
 * Turns both version texts into lists of numbers and compares these position by position, so 1.10
 * is newer than 1.9, unlike in a plain text comparison.
 */
#include "frmw/vercmp.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace kelva {

namespace {
// "1.8.5b" gives {1, 8} and "1.x.5" gives {1, 5}; an empty text gives an empty list.
std::vector<std::int64_t> numbers(std::string_view v) {
  std::vector<std::int64_t> out;
  size_t i = 0;
  while (true) {
    size_t dot = v.find('.', i);
    auto piece = v.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    // An optional sign, then decimal digits and nothing else.
    auto digits = piece;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    std::uint64_t mag = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
      // The negative range reaches one further; negating while still unsigned lets -2^63 through
      // without signed overflow.
      const std::uint64_t limit = neg ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX);
      if (mag <= limit) out.push_back(neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag));
    }
    if (dot == std::string_view::npos) break;
    // After a trailing dot this equals v.size(), which substr still accepts: the last piece is
    // empty and adds nothing.
    i = dot + 1;
  }
  return out;
}
}  // namespace

int vercmp(std::string_view a, std::string_view b) {
  auto x = numbers(a), y = numbers(b);
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] > y[i] ? static_cast<int>(i + 1) : -static_cast<int>(i + 1);
  if (x.size() == y.size()) return 0;
  // 1.8 against 1.8.5 gives -3, and 1.8.0 against 1.8 gives 3: a trailing zero counts as newer.
  return x.size() > y.size() ? static_cast<int>(y.size() + 1) : -static_cast<int>(x.size() + 1);
}

}  // namespace kelva
