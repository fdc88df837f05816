// "ServiceMode": giving a device its service address, or taking it back.
#include <chrono>
#include <thread>

#include "discovery/iface.h"
#include "discovery/protocol.h"
#include "frmw/frmw.h"
#include "frmw/vercmp.h"
#include "platform/json.h"
#include "platform/pagemsg.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "platform/step.h"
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

void Frmw::serviceMode(const nlohmann::json& data, PageConn& conn, Discovery& d, const Discovery::CommandLock& held,
                       FrmwPage& page) {
  const std::string* serialText = textMember(data, "Serial");
  const std::string* onText = textMember(data, "On");
  if (!serialText || !onText) {
    logLine("ServiceMode: the request lacks the texts \"Serial\" and \"On\"");
    return;
  }
  const std::string serial = restoreUnsetBytes(*serialText);
  const bool on = *onText == "on";
  const bool mine = page.serial == serial;

  // The device as the table knows it; after an update its record carries the version just
  // written, so the method below is that of the firmware the device runs now. A device the table
  // lacks keeps what this page knows of it.
  std::string ip, version;
  if (const std::optional<dev> record = d.deviceBySerial(held, serial)) {
    ip = ipText(record->Ip).value_or("");
    version = record->Version;
  } else if (mine) {
    ip = page.deviceIp;
    version = page.deviceVersion;
  }
  const bool factory = isFactoryTestDevice(serial, ip);

  if (on) {
    // From now on this page's updates are for this device, once it has its service address.
    std::map<std::string, listedImage> listing = std::move(page.fsByFile);
    page = FrmwPage{serial, ip, version, serial.substr(0, 2), mine ? page.serviceIp : "", mine && page.serviceOn, false,
                    std::move(listing)};
    if (factory) {
      page.serviceIp = kFactoryIp;
      page.answered = true;
      logLine("Factory test firmware detected");
      conn.write(toPage::serviceMode(page.serviceIp));
      return;
    }
    auto found = d.FindNewIp(held, serial);
    if (!found) {
      logLine("Service Mode: no free service address in the selected network");
      return;
    }
    page.serviceIp = dotted(*found);
    d.holdServiceIp(held, serial, *found);
    logLine("Service Mode: device " + serial + " has " + page.serviceIp);
  } else if (mine) {
    page.deviceIp = ip;
    page.deviceVersion = version;
  }
  if (factory) return;

  // "off" for a device this page does not hold answers with no address of this page's.
  const std::string serviceIp = on || mine ? page.serviceIp : "";
  const bool byCommand = vercmp(version, "1.8.5") >= 0;
  const std::string what = on ? "on" : "off";
  noteStep({serial + " at " + ip,
            "switching service mode " + what +
                (byCommand ? " (the service command)" : " (the name of VLAN 255 on its switch, over telnet)"),
            byCommand ? "nothing half done: the service command is one datagram"
                      : "the name of VLAN 255 on the device's switch possibly half changed; switch service mode " + what +
                            " again from the firmware dialog"});
  if (byCommand) {
    const std::string err = sendToGroup(d.selected(), serviceCommand(*serialText, on ? serviceIp : "off"));
    if (!err.empty()) {
      logLine(err);
      return;
    }
  } else {
    const char model = serial.empty() ? '\0' : serial[0];
    if (!vlanDialogue(ip, model, on ? "S" + serviceIp : "0")) return;
  }
  if (mine || on) page.serviceOn = on;
  if (on)
    page.answered = true;
  else
    d.releaseServiceIp(held, serial);
  conn.write(toPage::serviceMode(serviceIp));
}

}  // namespace kelva
