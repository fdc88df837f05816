// What counts as the switch's answer to a line: the prompts of both CLI families, their error
// forms, and a line's answer taken block by block.
#include <gtest/gtest.h>

#include "telnet/cli.h"

namespace kelva {
namespace {

TEST(CliPrompt, ByFamily) {
  struct {
    cliFamily f;
    const char* block;
    bool prompt;
  } cases[] = {
      {cliFamily::tpLink, "\r\nT2500G-10TS(config)#", true}, {cliFamily::tpLink, "#", true},
      {cliFamily::tpLink, "sw# ", false},                     {cliFamily::tpLink, "", false},
      {cliFamily::aruba, "\r\nWrenx-Switch(config)# ", true}, {cliFamily::aruba, "# ", true},
      {cliFamily::aruba, "#", false},                         {cliFamily::aruba, "sw#", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cliPrompt(c.f, c.block), c.prompt) << c.block;
}

TEST(CliErrorLine, EachFormOfEachFamily) {
  struct {
    cliFamily f;
    std::string answer;
    std::optional<std::string> error;
  } cases[] = {
      {cliFamily::tpLink, "\r\nError: Bad command\r\n\r\nsw(config)#", "Error: Bad command"},
      {cliFamily::tpLink, "\r\n  Error: Failed to save the configuration.\r\nsw#", "Error: Failed to save the configuration."},
      {cliFamily::tpLink, "\r\n% Bad command, try again\r\nsw#", "% Bad command, try again"},
      {cliFamily::tpLink, "\r\nInvalid parameter 256\r\nsw(config)#", "Invalid parameter 256"},
      {cliFamily::tpLink, "\r\nThe name is wrong: Invalid\r\nsw#", "The name is wrong: Invalid"},
      // "Error" counts at a line's start only; the other forms anywhere.
      {cliFamily::tpLink, "\r\nNo Error found\r\nsw#", std::nullopt},
      {cliFamily::tpLink, "\r\nStart to save user config......\r\nSaving user config OK!\r\n\r\nsw#", std::nullopt},
      {cliFamily::tpLink, "\r\nsw(config-vlan)#", std::nullopt},
      {cliFamily::aruba, "\r\nInvalid input: snmpv4\r\n\r\nWrenx-Switch(config)# ", "Invalid input: snmpv4"},
      {cliFamily::aruba, "\r\nError: Bad command\r\nWrenx-Switch# ", std::nullopt},
      {cliFamily::aruba, "\r\nInvalid\r\nWrenx-Switch# ", std::nullopt},
      {cliFamily::aruba, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cliErrorLine(c.f, c.answer), c.error) << c.answer;
}

// Blocks as the reader hands them over, however the switch's output was cut.
TEST(LineAnswer, CompleteAtThePromptThatEndsIt) {
  struct {
    const char* name;
    cliFamily f;
    int commands;
    std::vector<std::string> blocks;
    std::size_t completeAt;  // the block that completes it; blocks.size(): none does
    bool refused;
  } cases[] = {
      {"prompt alone", cliFamily::tpLink, 1, {"\r\n", "sw(config)#"}, 1, false},
      {"prompt with the answer", cliFamily::tpLink, 1, {"\r\nError: Bad command\r\n\r\nsw(config)#"}, 0, true},
      {"error before the prompt", cliFamily::tpLink, 1, {"\r\nError: Bad command\r\n", "\r\nsw#"}, 1, true},
      {"a save's lines, then its prompt", cliFamily::tpLink, 1,
       {"\r\nStart to save user config......\r\n", "Saving user config OK!\r\n", "\r\nsw#"}, 2, false},
      {"a prompt sign inside a block", cliFamily::tpLink, 1, {"\r\n#1 done\r\n"}, 1, false},
      {"no prompt", cliFamily::aruba, 1, {"\r\nSNMPv3 goes off. Go on [y/n]? "}, 1, false},
      {"aruba prompt", cliFamily::aruba, 1, {"\r\nSNMPv3 goes off. Go on [y/n]? ", "y", "\r\nWrenx-Switch(config)# "}, 2, false},
      {"two commands, two blocks", cliFamily::aruba, 2,
       {"\r\nAuthentication password: ", "\r\nRestrict? [y/n] ", "y", "\r\nWrenx-Switch(config)# ", "\r\nWrenx-Switch(config)# "}, 4,
       false},
      {"two commands, one block", cliFamily::aruba, 2, {"\r\nsw(config)# \r\nsw(config)# "}, 0, false},
      {"two commands, one prompt so far", cliFamily::aruba, 2, {"\r\nRestrict? [y/n] y", "\r\nsw(config)# "}, 2, false},
      {"two commands, the second refused", cliFamily::aruba, 2,
       {"\r\nsw(config)# ", "\r\nInvalid input: no\r\n\r\nsw(config)# "}, 1, true},
  };
  for (const auto& c : cases) {
    lineAnswer a(c.f, c.commands);
    std::size_t done = c.blocks.size();
    std::string all;
    for (std::size_t i = 0; i < c.blocks.size() && done == c.blocks.size(); ++i) {
      all += c.blocks[i];
      if (a.take(c.blocks[i])) done = i;
    }
    EXPECT_EQ(done, c.completeAt) << c.name;
    EXPECT_EQ(a.complete(), c.completeAt < c.blocks.size()) << c.name;
    EXPECT_EQ(a.text(), all) << c.name;
    EXPECT_EQ(a.error().has_value(), c.refused) << c.name;
  }
}

}  // namespace
}  // namespace kelva
