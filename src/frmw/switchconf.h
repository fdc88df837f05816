#pragma once
// The switch work after an update, as pure pieces (the direction, the second switch's address,
// the model test, the scripts' lines and what answers each), and the dialogues that run them.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "frmw/report.h"
#include "telnet/cli.h"

namespace kelva {

class telnet;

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

// One write of a switch dialogue, and what answers it. Each line goes out once the switch has
// answered the one before with its prompt.
struct scriptLine {
  std::string bytes;  // exactly what goes out; empty: the SSH key installation (TP-Link upgrade)
  // The prompts that answer it: one a command (a line with a command, the answers to its
  // questions and a second command has two); 0: nothing is waited for (the logout and the
  // answers to its questions, after which the switch ends the session).
  int commands = 1;
  bool save = false;  // it saves the configuration, which may take the switch a while
  bool operator==(const scriptLine&) const = default;
};

// How long a line's answer may take: 10 s, a save 60 s.
std::chrono::seconds answerLimit(const scriptLine& line);

// The TP-Link script after the model test, one entry a write, in order. The empty entry marks
// where the SSH key is installed (upgrade only). `secondSwitch` leaves out the service-mode
// lines. Only the direction "upgrade" adds; anything else removes.
std::vector<scriptLine> tpLinkScript(std::string_view direction, bool secondSwitch, std::string_view webUserPassword,
                                     std::string_view snmpPassPhrase, std::string_view serviceIp);

// The Aruba script after the prompt that answers the login, one entry a write, in order.
std::vector<scriptLine> arubaScript(std::string_view direction, std::string_view snmpPassPhrase,
                                    std::string_view serviceIp);

// The service-mode dialogue of an older device's switch, after the prompt that answers the
// login: the name of VLAN 255 becomes `vlanName`. `nameLine` gets the index of the line that
// sets it.
std::vector<scriptLine> vlanNameScript(cliFamily family, std::string_view vlanName, std::size_t* nameLine = nullptr);

// The bytes of each line, in order.
std::vector<std::string> scriptBytes(const std::vector<scriptLine>& lines);

// A line as the log and the page name it: its line ends dropped, the settings' values replaced
// by their names (`secrets`: value and stand-in), quoted: the line "n 0".
std::string lineStep(std::string_view bytes, const std::vector<std::pair<std::string, std::string>>& secrets);

// Why a line was not taken, in words, from the switch's answer: what came back (the settings'
// values replaced, control characters escaped, cut to a readable length).
std::string lineFailure(std::string_view why, std::string_view answer, bool refused,
                        const std::vector<std::pair<std::string, std::string>>& secrets);

// Writes `line` on `t` and reads the switch's answer. Nothing when the switch answered it with
// its prompt and no error form; otherwise why not (lineFailure), and the session is closed.
// Nothing is logged.
std::optional<std::string> sendLine(telnet& t, cliFamily family, const scriptLine& line,
                                    const std::vector<std::pair<std::string, std::string>>& secrets);

// What the switch work did to one switch.
struct switchOutcome {
  enum class result {
    done,     // the switch took every line of the script (and the SSH key's requests were answered)
    left,     // another hardware version: left as it was, on purpose
    noModel,  // the device's serial has no model letter (never programmed): no script fits it
    failed,   // the switch did not take the script
  };
  result r = result::done;
  std::string ip;
  std::string model;   // left: the hardware version found
  std::string step;    // failed: the step, in words (no setting's value in it)
  std::string reason;  // failed: why
  bool sshAnswering = false;  // done, TP-Link upgrade: its SSH server answered on port 22
};

// The device the switch work is for: its type code, its address (where its first switch is), the
// service address it holds, and how its command's steps name it ("T1W0000001 at 10.77.0.20").
struct switchTarget {
  std::string type;
  std::string ip;
  std::string serviceIp;
  std::string words;
};

// After a successful transfer from `oldVersion` to `newVersion`: when the update crosses 1.8.5,
// runs the switch script of the device's model on each of its switches (a Zuro device holds two)
// and returns one outcome per switch worked on, in order; nothing when no switch is to change.
// A switch counts as done only when it answered every line with its prompt and none with an
// error, and, for a TP-Link switch, when its SSH server answers on port 22 after an upgrade
// (within 30 s) and no longer does after a downgrade. A device whose serial has no model letter
// gets one outcome saying so. Each failure, each switch left alone and each SSH server answering
// is also logged on a line that names the switch. Each switch's script is a step told to `report`.
std::vector<switchOutcome> reconfigureSwitches(const switchTarget& device, const std::string& oldVersion,
                                               const std::string& newVersion, FrmwReport& report);

// `text` with every occurrence of each non-empty secret replaced by its stand-in.
std::string withoutSecrets(std::string text, const std::vector<std::pair<std::string, std::string>>& secrets);

}  // namespace kelva
