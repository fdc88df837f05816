// The pieces records are made of: SHA-256 against known digests (around the block boundaries
// of its padding), and local time with its offset from UTC.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "platform/localtime.h"
#include "platform/sha256.h"

namespace kelva {
namespace {

TEST(Sha256, KnownDigests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const auto& [bytes, digest] : cases) EXPECT_EQ(sha256Hex(bytes), digest) << bytes.size() << " bytes";
  std::string all;
  for (int r = 0; r < 3; ++r)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(sha256Hex(all), "f3a25aa93aa2fbba28d79260535bbd6a5eb0fc1c24a8b0f04e12b484c1dfe363");
}

std::tm calendar(int year, int yday, int month, int mday, int h, int m, int s) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_yday = yday;
  t.tm_mon = month - 1;
  t.tm_mday = mday;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

TEST(LocalTime, OffsetAndText) {
  // local, UTC, the text
  const std::vector<std::tuple<std::tm, std::tm, std::string>> cases = {
      {calendar(2026, 336, 12, 3, 14, 5, 9), calendar(2026, 336, 12, 3, 13, 5, 9), "2026-12-03T14:05:09+01:00"},
      {calendar(2026, 336, 12, 3, 8, 5, 9), calendar(2026, 336, 12, 3, 13, 5, 9), "2026-12-03T08:05:09-05:00"},
      {calendar(2026, 336, 12, 3, 18, 50, 9), calendar(2026, 336, 12, 3, 13, 5, 9), "2026-12-03T18:50:09+05:45"},
      {calendar(2026, 336, 12, 3, 3, 35, 9), calendar(2026, 336, 12, 3, 13, 5, 9), "2026-12-03T03:35:09-09:30"},
      // the local day after or before UTC's, also across a year's end
      {calendar(2027, 0, 1, 1, 0, 30, 0), calendar(2026, 364, 12, 31, 23, 30, 0), "2027-01-01T00:30:00+01:00"},
      {calendar(2026, 364, 12, 31, 23, 0, 0), calendar(2027, 0, 1, 1, 4, 0, 0), "2026-12-31T23:00:00-05:00"},
      {calendar(2026, 100, 4, 11, 0, 0, 0), calendar(2026, 99, 4, 10, 10, 0, 0), "2026-04-11T00:00:00+14:00"},
      {calendar(2026, 336, 12, 3, 13, 5, 9), calendar(2026, 336, 12, 3, 13, 5, 9), "2026-12-03T13:05:09+00:00"},
  };
  for (const auto& [local, utc, text] : cases) EXPECT_EQ(isoLocalText(local, offsetOf(local, utc)), text);
}

TEST(LocalTime, NowHasTheForm) {
  const std::string t = localTimeWithOffset(std::chrono::system_clock::now());
  ASSERT_EQ(t.size(), 25u) << t;
  EXPECT_TRUE((t[19] == '+' || t[19] == '-') && t[10] == 'T' && t[22] == ':') << t;
}

}  // namespace
}  // namespace kelva
