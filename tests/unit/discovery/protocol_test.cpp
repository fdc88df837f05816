// Every request's bytes, and the reboot answer test.
#include <gtest/gtest.h>

#include <string>

#include "discovery/protocol.h"

namespace kelva {
namespace {

using namespace std::string_literals;

struct BuildCase {
  const char* name;
  std::string got, want;
};

TEST(Requests, BytesAreExact) {
  const std::string unset(10, '\xFF');
  const std::string unsetFromPage = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                                    "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  const BuildCase cases[] = {
      {"version query, no terminator", versionQuery(), "MCU_version"s},
      {"serial query, no terminator", serialQuery(), "MCU_getserial"s},
      {"discovery request", discoveryRequest(), "\0\0\0\0\0\0\0\0\0\0MCU_discovery"s},
      {"identify on", identifyCommand("Z2A0000001", "on"), "Z2A0000001MCU_identify\0on\0"s},
      {"identify off ends in two zeros", identifyCommand("Z2A0000001", ""), "Z2A0000001MCU_identify\0\0"s},
      {"changeip", changeIpCommand("T1B0000002", "10.0.0.7", "255.0.0.0"), "T1B0000002MCU_changeip\0" "10.0.0.7 255.0.0.0\0"s},
      {"other name, no arguments", addressedCommand("W1C0000003", "blink"), "W1C0000003MCU_blink\0"s},
      {"page text taken as UTF-8 bytes", addressedCommand("Z2\xC3\xA9", "blink"), "Z2\xC3\xA9MCU_blink\0"s},
      {"addressed command keeps U+FFFD", addressedCommand(unsetFromPage, "blink"), unsetFromPage + "MCU_blink\0"s},
      {"service on, unset serial restored", serviceCommand(unsetFromPage, "10.77.0.2"), unset + "MCU_service\0" "10.77.0.2\0"s},
      {"service off", serviceCommand("Z3A0000004", "off"), "Z3A0000004MCU_service\0off\0"s},
      {"service, U+FFFD inside a serial", serviceCommand("Z2\xEF\xBF\xBDx\xEF\xBF", "off"), "Z2\xFFx\xEF\xBFMCU_service\0off\0"s},
      {"reboot", rebootRequest("10.77.0.2"), "MCU_reboot10.77.0.2\0"s},
      {"reboot before any service address", rebootRequest(""), "MCU_reboot\0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(versionQuery().size(), 11u);
  EXPECT_EQ(serialQuery().size(), 13u);
  EXPECT_EQ(discoveryRequest().size(), 23u);
}

TEST(Requests, RebootAnswerMustBeExact) {
  const std::pair<std::string, bool> cases[] = {
      {"Rebooting...\n", true},
      {"Rebooting...", false},
      {"Rebooting...\n\0"s, false},
      {"Rebooting...\r\n", false},
      {"rebooting...\n", false},
      {"", false},
  };
  for (const auto& [answer, good] : cases) EXPECT_EQ(isRebootAnswer(answer), good) << answer;
}

}  // namespace
}  // namespace kelva
