// The switch work after an update: direction, second switch, model test and the scripts' bytes.
#include <gtest/gtest.h>

#include <algorithm>

#include "frmw/switchconf.h"

namespace kelva {
namespace {

TEST(SwitchDirection, Table) {
  struct {
    const char *oldV, *newV, *dir;
  } cases[] = {
      {"1.8.3", "1.10.16", "upgrade"},   {"1.10.16", "1.8.3", "downgrade"}, {"1.8.0", "1.8.3", ""},
      {"1.8.5", "1.10.16", ""},          {"1.8.4", "1.8.5", "upgrade"},     {"1.8.5", "1.8.4", "downgrade"},
      {"", "1.10.16", "upgrade"},        {"1.10.16", "", "downgrade"},      {"", "1.8.3", ""},
      {"1.7.5", "1.10.16", "upgrade"},   {"1.8.5", "1.8.5", ""},            {"1.8", "1.8.5.1", "upgrade"},
  };
  for (const auto& c : cases) EXPECT_EQ(switchDirection(c.oldV, c.newV), c.dir) << c.oldV << " -> " << c.newV;
}

TEST(SecondSwitchIp, LastByteUpByOne) {
  EXPECT_EQ(secondSwitchIp("10.77.0.20"), "10.77.0.21");
  EXPECT_EQ(secondSwitchIp("10.0.0.255"), "10.0.0.0");
  EXPECT_EQ(secondSwitchIp("192.168.1.254"), "192.168.1.255");
  EXPECT_EQ(secondSwitchIp(""), std::nullopt);
  EXPECT_EQ(secondSwitchIp("fe80::1"), std::nullopt);
  EXPECT_EQ(secondSwitchIp("10.0.0"), std::nullopt);
}

// The line as the switch prints it: 24 bytes of label, then the value.
std::string hw(const std::string& value) { return " Hardware Version     - " + value; }

TEST(TpLinkModel, LastHardwareLineFromItsTwentyFifthByte) {
  ASSERT_EQ(hw("").size(), 24u);
  struct {
    const char* name;
    std::string info;
    std::string model;
  } cases[] = {
      {"CrLf", " System Description   - JetStream\r\n" + hw("T2500G-10TS 1.0") + "\r\n" + " Software Version     - 2.0\r\nsw#",
       "T2500G-10TS 1.0"},
      {"TrailingSpaceStays", hw("T2500G-10TS 1.0 ") + "\r\n", "T2500G-10TS 1.0 "},
      {"SecondLineDecides", hw("T2500G-10TS 1.0") + "\r\n" + hw("T2500G-10TS 2.0") + "\r\n", "T2500G-10TS 2.0"},
      {"ShortLastLineEmpties", hw("T2500G-10TS 1.0") + "\r\nHardware Version 1.0\r\n", ""},
      {"NoLine", "Software Version 1.0\r\n", ""},
      {"LastLineWithoutEnd", "x\n" + hw("T2500G-10TS 1.0"), "T2500G-10TS 1.0"},
      {"ExactlyTwentyFourBytes", hw("") + "\r\n", ""},
      {"OnlyLineFeeds", hw("T2500G-10TS 1.0") + "\n\n", "T2500G-10TS 1.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(tpLinkModel(c.info), c.model) << c.name;
  EXPECT_EQ(tpLinkModel(cases[0].info), kTpLinkModel);
  EXPECT_NE(tpLinkModel(cases[1].info), kTpLinkModel);
}

const std::string kWeb = "vosEkR3n", kSnmp = "PLV-5816";

TEST(TpLinkScript, Upgrade) {
  const std::vector<std::string> want = {
      "con\r",
      "u n kelva pr a p vosEkR3n\r",
      "ip ssh server\r",
      "ip http server\r",
      "",
      "no ip http server\r",
      "snmp-server\r",
      "snmp-server view kelva 1 include\r",
      "snmp-server group kelva smode v3 slev authPriv read kelva write kelva\r",
      "snmp-server user kelva local kelva smode v3 slev authPriv cmode SHA cpwd PLV-5816 emode DES epwd PLV-5816\r",
      "vl 255\r",
      "n 0\r",
      "end\r",
      "copy r s\r",
      "con\r",
      "vl 255\r",
      "n S10.77.0.200\r",
      "end\r",
      "logout\r"};
  auto got = scriptBytes(tpLinkScript("upgrade", false, kWeb, kSnmp, "10.77.0.200"));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[1].size(), 26u);
  EXPECT_EQ(got[9].size(), 106u);
}

TEST(TpLinkScript, DowngradeForEveryOtherDirection) {
  const std::vector<std::string> want = {"con\r",
                                         "no snmp-server user kelva\r",
                                         "no snmp-server group kelva smode v3 slev authPriv\r",
                                         "no snmp-server view kelva 1\r",
                                         "no snmp-server\r",
                                         "no ip ssh server\r",
                                         "no u n kelva\r",
                                         "vl 255\r",
                                         "n 0\r",
                                         "end\r",
                                         "copy r s\r",
                                         "con\r",
                                         "vl 255\r",
                                         "n S\r",
                                         "end\r",
                                         "logout\r"};
  for (const char* dir : {"downgrade", "", "Upgrade", "upgrade "})
    EXPECT_EQ(scriptBytes(tpLinkScript(dir, false, kWeb, kSnmp, "")), want) << '"' << dir << '"';
}

TEST(TpLinkScript, SecondSwitchLeavesOutTheServiceLines) {
  auto up = scriptBytes(tpLinkScript("upgrade", true, kWeb, kSnmp, "10.77.0.200"));
  ASSERT_EQ(up.size(), 15u);
  EXPECT_EQ(std::vector<std::string>(up.end() - 4, up.end()),
            (std::vector<std::string>{"n 0\r", "end\r", "copy r s\r", "logout\r"}));
  auto down = scriptBytes(tpLinkScript("downgrade", true, kWeb, kSnmp, "10.77.0.200"));
  ASSERT_EQ(down.size(), 12u);
  EXPECT_EQ(down[10], "copy r s\r");
  EXPECT_EQ(down[11], "logout\r");
}

TEST(ArubaScript, Upgrade) {
  const std::vector<std::string> want = {
      "con\r",
      "ip ssh\r",
      "snmpv3 enable\rPLV-5816\rPLV-5816\rykelva\rPLV-5816\rPLV-5816\ryno snmpv3 user initial\r",
      "snmpv3 group managerpriv user kelva sec-model ver3\r",
      "vl 255 na 0\r",
      "save\r",
      "vl 255 na S10.77.0.200\r",
      "end\r",
      "logout\r",
      "y",
      "n"};
  auto got = scriptBytes(arubaScript("upgrade", kSnmp, "10.77.0.200"));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[2].size(), 81u);
}

TEST(ArubaScript, Downgrade) {
  const std::vector<std::string> want = {"con\r",    "no ip ssh\r",   "no snmpv3 enable\ry", "vl 255 na 0\r", "save\r",
                                         "vl 255 na S\r", "end\r", "logout\r", "y", "n"};
  auto got = scriptBytes(arubaScript("downgrade", kSnmp, ""));
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[2].size(), 18u);
}

// What answers each line: every line that changes the switch waits for its prompt (the compound
// SNMPv3 line for two), a save has the longer limit, and nothing is waited for after the logout.
TEST(ScriptPacing, WhatAnswersEachLine) {
  struct {
    const char* name;
    std::vector<scriptLine> script;
    std::vector<std::size_t> unanswered;  // the lines nothing is waited for
    std::vector<std::size_t> saves;
    std::size_t twoCommands;  // the line with two prompts, or npos
  } cases[] = {
      {"tplink up", tpLinkScript("upgrade", false, kWeb, kSnmp, "10.77.0.200"), {4, 18}, {13}, std::string::npos},
      {"tplink down", tpLinkScript("downgrade", false, kWeb, kSnmp, "10.77.0.200"), {15}, {10}, std::string::npos},
      {"tplink second up", tpLinkScript("upgrade", true, kWeb, kSnmp, ""), {4, 14}, {13}, std::string::npos},
      {"tplink second down", tpLinkScript("downgrade", true, kWeb, kSnmp, ""), {11}, {10}, std::string::npos},
      {"aruba up", arubaScript("upgrade", kSnmp, "10.77.0.200"), {8, 9, 10}, {5}, 2},
      {"aruba down", arubaScript("downgrade", kSnmp, ""), {7, 8, 9}, {4}, std::string::npos},
      {"vlan tplink", vlanNameScript(cliFamily::tpLink, "S10.77.0.2"), {4}, {}, std::string::npos},
      {"vlan aruba", vlanNameScript(cliFamily::aruba, "0"), {3, 4, 5}, {}, std::string::npos},
  };
  auto has = [](const std::vector<std::size_t>& v, std::size_t i) { return std::find(v.begin(), v.end(), i) != v.end(); };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.script.size(); ++i) {
      const auto& l = c.script[i];
      const int commands = has(c.unanswered, i) ? 0 : i == c.twoCommands ? 2 : 1;
      EXPECT_EQ(l.commands, commands) << c.name << " line " << i;
      EXPECT_EQ(l.save, has(c.saves, i)) << c.name << " line " << i;
      EXPECT_EQ(answerLimit(l), std::chrono::seconds(has(c.saves, i) ? 60 : 10)) << c.name << " line " << i;
    }
  }
}

TEST(VlanNameScript, BytesAndTheNameLine) {
  std::size_t at = 99;
  EXPECT_EQ(scriptBytes(vlanNameScript(cliFamily::tpLink, "S10.77.0.2", &at)),
            (std::vector<std::string>{"con\r", "vl 255\r", "n S10.77.0.2\r", "end\r", "logout\r"}));
  EXPECT_EQ(at, 2u);
  EXPECT_EQ(scriptBytes(vlanNameScript(cliFamily::aruba, "0", &at)),
            (std::vector<std::string>{"con\r", "vl 255 na 0\r", "end\r", "logout\r", "y", "n"}));
  EXPECT_EQ(at, 1u);
}

// What the log and the page say of a line that was not taken: the line with its settings named,
// what came back escaped and without its surrounding blank lines, no secret in either.
TEST(LineFailure, WordsWithoutSecrets) {
  const std::vector<std::pair<std::string, std::string>> secrets = {{"vosEkR3n", "<webUserPassword>"},
                                                                    {"PLV-5816", "<snmpPassPhrase>"}};
  EXPECT_EQ(lineStep("u n kelva pr a p vosEkR3n\r", secrets), "the line \"u n kelva pr a p <webUserPassword>\"");
  EXPECT_EQ(lineStep("no snmpv3 enable\ry", {}), "the line \"no snmpv3 enable\\ry\"");
  struct {
    const char* why;
    std::string answer;
    bool refused;
    std::string words;
  } cases[] = {
      {"", "\r\nError: Bad command\r\n\r\nsw(config)#", true, "the switch answered \"Error: Bad command\\r\\n\\r\\nsw(config)#\""},
      {"no prompt within 10 s", "", false, "no prompt within 10 s, nothing came back"},
      {"the switch ended the connection", "\r\nvosEkR3n saved\r\n", false,
       "the switch ended the connection; it sent \"<webUserPassword> saved\""},
      {"no prompt within 60 s", std::string(400, 'x'), false, "no prompt within 60 s; it sent \"" + std::string(300, 'x') + "...\""},
      {"", "\x1b[7mInvalid input: ip\x1b[0m\r\nsw(config)# ", true, "the switch answered \"\\x1b[7mInvalid input: ip\\x1b[0m\\r\\nsw(config)#\""},
  };
  for (const auto& c : cases) EXPECT_EQ(lineFailure(c.why, c.answer, c.refused, secrets), c.words) << c.answer;
}

}  // namespace
}  // namespace kelva
