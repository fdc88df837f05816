#pragma once
#include <string_view>

namespace kelva {

// Compares dotted versions: negative when a is older than b, 0 when equal, positive when newer.
// At the first differing position p (from 1): +p or -p. When one list is a prefix of the other:
// a longer a gives len(b)+1, a longer b gives -(len(a)+1). Pieces that are not signed 64-bit
// decimal numbers are left out without a gap.
int vercmp(std::string_view a, std::string_view b);

}  // namespace kelva
