// "ServiceMode": giving a device its service address, or taking it back.
#include <chrono>
#include <thread>

#include "discovery/iface.h"
#include "discovery/protocol.h"
#include "frmw/frmw.h"
#include "frmw/vercmp.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "telnet/telnet.h"

namespace kelva {

namespace {

constexpr auto kPause = std::chrono::milliseconds(125);
const std::string kFactoryIp = "192.168.1.200";

bool isFactoryTestDevice(const std::string& serial, const std::string& ip) {
  return ip == kFactoryIp && serial == std::string(10, '\xFF');
}

// Waits for the prompt, pauses, writes `line`. False when the wait ended without a prompt or
// the line did not go out.
bool promptThenWrite(telnet& t, bool (*prompt)(const std::string&), const std::string& line) {
  if (!t.Await(prompt, "the prompt before \"" + line.substr(0, line.size() - 1) + "\"")) return false;
  std::this_thread::sleep_for(kPause);
  return t.Write(line);
}

// The name of VLAN 255 on the switch of an older device, over telnet. False when the dialogue
// did not get through (logged).
bool vlanDialogue(const std::string& ip, char model, const std::string& vlanName) {
  std::optional<std::string> password;
  if (model == 'Z' || model == 'T') {
    password = needSetting(settings().switchPassword, "switchPassword");
    if (!password) return false;
  }
  std::string err;
  auto t = telnet::New(ip, err);
  if (!t) {
    logLine("telnet connection failed: " + err);
    return false;
  }
  bool loggedIn = true;
  if (model == 'Z')
    loggedIn = t->LoginTpLink("ZuroManager", *password);
  else if (model == 'T')
    loggedIn = t->LoginTpLink("TManager", *password);
  else if (model == 'W')
    loggedIn = t->LoginAruba();
  if (!loggedIn) return false;

  if (model == 'W') {
    for (const std::string& line : {std::string("con\r"), "vl 255 na " + vlanName + "\r", std::string("end\r"),
                                   std::string("logout\r")})
      if (!promptThenWrite(*t, telnet::arubaPrompt, line)) return false;
    // The two questions the switch asks at logout.
    std::this_thread::sleep_for(kPause);
    if (!t->Write("y")) return false;
    std::this_thread::sleep_for(kPause);
    return t->Write("n");
  }
  for (const std::string& line : {std::string("con\r"), std::string("vl 255\r"), "n " + vlanName + "\r",
                                 std::string("end\r"), std::string("logout\r")})
    if (!promptThenWrite(*t, telnet::tpLinkPrompt, line)) return false;
  return true;
}

}  // namespace

void Frmw::serviceMode(const nlohmann::json& data, PageConn& conn, Discovery& d, const Discovery::CommandLock& held) {
  const std::string* serialText = textMember(data, "Serial");
  const std::string* onText = textMember(data, "On");
  if (!serialText || !onText) {
    logLine("ServiceMode: the request lacks the texts \"Serial\" and \"On\"");
    return;
  }
  const std::string serial = restoreUnsetBytes(*serialText);
  const bool on = *onText == "on";

  const dev record = d.deviceBySerial(held, serial).value_or(dev{});
  deviceVersion = record.Version;
  deviceIp = ipText(record.Ip).value_or("");
  deviceType = serial.substr(0, 2);

  const bool factory = isFactoryTestDevice(serial, deviceIp);
  if (on) {
    if (factory) {
      serviceIp = kFactoryIp;
      logLine("Factory test firmware detected");
      conn.write(pageMsg("ServiceMode", "IP", serviceIp));
    } else {
      auto found = d.FindNewIp(held);
      if (!found) {
        logLine("Service Mode: no free service address in the selected network");
        return;
      }
      serviceIp = dotted(*found);
      logLine("Service Mode: device " + serial + " has " + serviceIp);
    }
  }
  if (factory) return;

  if (vercmp(record.Version, "1.8.5") >= 0) {
    serviceOn = on;
    const std::string err = sendToGroup(d.selected(), serviceCommand(*serialText, on ? serviceIp : "off"));
    if (!err.empty()) {
      logLine(err);
      return;
    }
  } else {
    serviceOn = on;
    const char model = serial.empty() ? '\0' : serial[0];
    if (!vlanDialogue(deviceIp, model, on ? "S" + serviceIp : "0")) return;
  }
  conn.write(pageMsg("ServiceMode", "IP", serviceIp));
}

}  // namespace kelva
