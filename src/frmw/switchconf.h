#pragma once
// The switch work after an update, as pure pieces: the direction, the second switch's address,
// the model test and the scripts' bytes.
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace kelva {

// "upgrade" when the update crosses 1.8.5 upwards, "downgrade" downwards, "" otherwise.
std::string switchDirection(std::string_view oldVersion, std::string_view newVersion);

// The second switch of a Zuro device: the last byte of `ip` plus one (255 becomes 0), dotted.
// Nothing when `ip` is not an IPv4 address.
std::optional<std::string> secondSwitchIp(const std::string& ip);

// The only switch the TP-Link script changes.
inline constexpr std::string_view kTpLinkModel = "T2500G-10TS 1.0";

// The model in a system information text: from the 25th byte on of the last line that holds
// "Hardware Version", line ends trimmed; "" without such a line or for a shorter line.
std::string tpLinkModel(std::string_view systemInfo);

// The writes of the TP-Link script after the model test, one entry a write, in order. The
// empty entry marks where the SSH key is installed (upgrade only). `secondSwitch` leaves out
// the service-mode lines. Only the direction "upgrade" adds; anything else removes.
std::vector<std::string> tpLinkScript(std::string_view direction, bool secondSwitch, std::string_view webUserPassword,
                                      std::string_view snmpPassPhrase, std::string_view serviceIp);

// The writes of the Aruba script after the login, one entry a write, in order.
std::vector<std::string> arubaScript(std::string_view direction, std::string_view snmpPassPhrase,
                                     std::string_view serviceIp);

// What the switch work did to one switch.
struct switchOutcome {
  enum class result {
    done,    // every line of the script went out (and the SSH key was installed)
    left,    // another hardware version: left as it was, on purpose
    failed,  // the script could not run to its end
  };
  result r = result::done;
  std::string ip;
  std::string model;   // left: the hardware version found
  std::string step;    // failed: the step, in words (no setting's value in it)
  std::string reason;  // failed: why
};

// The device the switch work is for: its type code, its address (where its first switch is) and
// the service address it holds.
struct switchTarget {
  std::string type;
  std::string ip;
  std::string serviceIp;
};

// After a successful transfer from `oldVersion` to `newVersion`: when the update crosses 1.8.5,
// runs the switch script of the device's model on each of its switches (a Zuro device holds two)
// and returns one outcome per switch worked on, in order; nothing when no switch is to change.
// Each failure and each switch left alone is also logged on a line that names the switch.
std::vector<switchOutcome> reconfigureSwitches(const switchTarget& device, const std::string& oldVersion,
                                               const std::string& newVersion);

// `text` with every occurrence of each non-empty secret replaced by its stand-in.
std::string withoutSecrets(std::string text, const std::vector<std::pair<std::string, std::string>>& secrets);

}  // namespace kelva
