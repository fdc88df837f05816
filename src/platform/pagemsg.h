#pragma once
// Every message the program sends to a page, built here and nowhere else: one JSON object per
// WebSocket text message, "Cmd" (the kind) first, then its one member ("Data", "IP", "Progress" or
// "Line"; the last "FrmwUpdate" of a command carries more). Compact JSON unless said otherwise;
// texts that are not valid UTF-8 go out with U+FFFD. The modules hand over values; the
// record of a device is the discovery module's JSON.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace kelva::toPage {

// "addressList": [{"Name","IpNet"}, ...] for `getAddressList`; "Data" is null when there are none.
std::string addressList(const std::vector<std::pair<std::string, std::string>>& nameAndIpNet);
// "discoveryClear", "Data" null: the list starts anew (`selectAddress`, and each scan).
std::string discoveryClear();
// "discoveryWait", "Data" null: the scan waits for another page's firmware command.
std::string discoveryWait();
// "discoveryDone", "Data" null: the end of a scan that was told to wait; its announcements came
// before it (the page's other commands were served meanwhile).
std::string discoveryDone();
// "discoveryAdd" with one device's record, indented by two spaces a level.
std::string discoveryAdd(const ojson& record);
// "FrmwFiles": file name to version, members in key order, indented by two spaces a level.
std::string frmwFiles(const nlohmann::json& files);
// "ServiceMode" with the service address in "IP".
std::string serviceMode(const std::string& ip);
// "ServiceMode" refused, nothing changed: "IP" empty, "Refused" with why in words ("in service
// mode from another page").
std::string serviceModeRefused(const std::string& why);
// "FrmwUpdate" with an acknowledged block's percentage.
std::string frmwProgress(std::int64_t percent);
// What an update's last message tells of the device's switches.
struct switchNews {
  struct leftSwitch {
    std::string ip;
    std::string model;           // another hardware version
    bool noModelLetter = false;  // or: the device's serial has no model letter to choose a script by
  };
  struct failedSwitch {
    std::string ip, step, reason;  // in words, as the log has them
  };
  std::vector<failedSwitch> failed;
  std::vector<leftSwitch> left;
  std::vector<std::string> sshAnswering;  // the switches whose SSH server answered after an upgrade
};
// The command's last "FrmwUpdate": "Final": true; "Failed" with the step that failed (when
// `failedStep` is not null); then, when there are any, "SwitchFailed" ({"Ip","Step","Reason"}
// each), "SwitchLeft" ({"Ip","Model"} for another hardware version, {"Ip","Why":"no model
// letter"}) and "SshAnswering" (the addresses); "Resent" with the number of times the transfer
// sent a data block again (when it did: a block sent three times counts two), whether it
// succeeded or not.
std::string frmwFinal(std::int64_t percent, const char* failedStep, const switchNews& switches = {}, int resent = 0);
// "log" with one console line in "Line" (a page that asked for the log).
std::string log(const std::string& line);
// "programEnding", "Data" {"Why": what the console did, "Ctrl+C"}: the program was asked in its
// console to end while a firmware command runs; it ends when the command is over.
std::string programEnding(const std::string& why);
// The answer to a firmware image brought in over HTTP (not a WebSocket message): {"Result",
// "Model", "Version", "File", "Reason"}.
std::string frmwImport(const std::string& result, const std::string& model, const std::string& version,
                       const std::string& file, const std::string& reason);

}  // namespace kelva::toPage
