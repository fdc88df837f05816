// The telnet output filter, one read at a time: which bytes reach the caller and what is written back.
#include <gtest/gtest.h>

#include "telnet/telnet.h"

namespace kelva {
namespace {

std::string B(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

const std::string kNaws = B({0xFF, 0xFA, 0x1F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF, 0xF0});
const std::string kTermType = B({0xFF, 0xFA, 0x18, 0x00}) + "UNKNOWN" + B({0xFF, 0xF0});
const std::string kWillEcho = B({0xFF, 0xFB, 0x01});
const std::string kDontEcho = B({0xFF, 0xFE, 0x01});

struct Case {
  const char* name;
  std::string read;
  std::string block;
  std::vector<std::string> writes;
  bool handOver;
};

class Filter : public ::testing::TestWithParam<Case> {};

TEST_P(Filter, BlockAndAnswers) {
  const Case& c = GetParam();
  telnetFiltered s = filterTelnetRead(c.read);
  EXPECT_EQ(s.block, c.block);
  EXPECT_EQ(s.writes, c.writes);
  EXPECT_EQ(s.handOver, c.handOver);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, Filter,
    ::testing::Values(
        Case{"PlainText", "User:", "User:", {}, true},
        Case{"DoNawsOnly", B({0xFF, 0xFD, 0x1F}), "", {kNaws}, false},
        Case{"TerminalTypeAsked", B({0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0}), "", {kTermType}, false},
        Case{"DoEcho", B({0xFF, 0xFD, 0x01}), "", {kWillEcho}, false},
        Case{"WillEcho", B({0xFF, 0xFB, 0x01}), "", {kDontEcho}, false},
        Case{"WillSuppressGoAheadUnanswered", B({0xFF, 0xFB, 0x03}), "", {}, false},
        Case{"CommandInsideText", "abc" + B({0xFF, 0xFD, 0x18}) + "def", "abcdef", {}, true},
        Case{"SubnegotiationWithoutEnd", B({0xFF, 0xFA, 0x18, 0x01}), B({0x18, 0x01}), {}, true},
        Case{"SubnegotiationSkippedToItsEnd", B({0xFF, 0xFA, 0x1F, 0x00, 0x50, 0xFF, 0xF0}) + "x", "x", {}, true},
        Case{"SubnegotiationEndsAtFirstIacSe", B({0xFF, 0xFA, 0x20, 0xFF, 0xF0, 0x41, 0xFF, 0xF0}), "A", {}, true},
        Case{"DoubledIacDropsThree", B({0xFF, 0xFF, 0x41}), "", {}, false},
        Case{"OtherCommandTwoBytes", B({0xFF, 0xF1}) + "ok", "ok", {}, true},
        Case{"EndsWithIac", "ab" + B({0xFF}), "ab", {}, true},
        Case{"CutAfterVerb", "ab" + B({0xFF, 0xFD}), "ab", {}, true},
        Case{"NawsCutByEndOfRead", B({0xFF, 0xFD}), "", {}, false},
        Case{"TerminalTypeCut", B({0xFF, 0xFA, 0x18, 0x01, 0xFF}), B({0x18, 0x01}), {}, true},
        Case{"TwoRequestsInOrder", B({0xFF, 0xFD, 0x01, 0xFF, 0xFD, 0x1F}) + "#", "#", {kWillEcho, kNaws}, true},
        Case{"HighBytesThatAreNotIac", B({0xFE, 0xF0, 0x80}), B({0xFE, 0xF0, 0x80}), {}, true},
        Case{"CliByAnsweredNotHandedOver", "Press any key, the CLI by user", "Press any key, the CLI by user", {"\r"},
             false},
        Case{"CliByWithoutTrailingSpace", "the end of the CLI by", "the end of the CLI by", {}, true},
        Case{"CliByAfterAnswer", B({0xFF, 0xFD, 0x1F}) + " the CLI by ", " the CLI by ", {kNaws, "\r"}, false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(FilterAnswers, Lengths) {
  EXPECT_EQ(kNaws.size(), 9u);
  EXPECT_EQ(kTermType.size(), 13u);
}

TEST(OpeningOffers, SevenInOrder) {
  const std::vector<std::string> want = {B({0xFF, 0xFB, 0x18}), B({0xFF, 0xFB, 0x1F}), B({0xFF, 0xFC, 0x20}),
                                         B({0xFF, 0xFC, 0x27}), B({0xFF, 0xFC, 0x23}), B({0xFF, 0xFB, 0x01}),
                                         B({0xFF, 0xFE, 0x01})};
  EXPECT_EQ(telnetOpeningOffers(), want);
}

}  // namespace
}  // namespace kelva
