#include <gtest/gtest.h>

#include "frmw/vercmp.h"

namespace kelva {
namespace {

struct vercmpCase {
  const char* a;
  const char* b;
  int want;
};

TEST(Vercmp, Table) {
  const vercmpCase cases[] = {
      {"1.10.16", "1.8.5", 2},
      {"1.8.3", "1.8.5", -3},
      {"1.8.5", "1.8.5", 0},
      {"2", "1.8.5", 1},
      {"1.8", "1.8.5", -3},
      {"1.8.5.1", "1.8.5", 4},
      {"", "1.8.5", -1},
      {"1.x.5", "1.8.5", -2},
      {"01.8", "1.8", 0},
      // The reboot rule compares with the two parts 1 and 8 only.
      {"1.8.0", "1.8", 3},
      {"1.7.5", "1.8", -2},
      {"1.10.16", "1.8", 2},
      // Signs, empty pieces, and numbers beyond 64 bits.
      {"+1.-2", "1.-2", 0},
      {"1.-2", "1.0", -2},
      {"1..8", "1.8", 0},
      {"1.8.99999999999999999999", "1.8", 0},
      {"1.9223372036854775807", "1.9223372036854775806", 2},
      {"-9223372036854775808", "0", -1},
      {"1.8 ", "1.8", -2},
      {"x", "", 0},
      {"1.8.5", "", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(vercmp(c.a, c.b), c.want) << '"' << c.a << "\" vs \"" << c.b << '"';
}

}  // namespace
}  // namespace kelva
