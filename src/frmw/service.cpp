// "ServiceMode": giving a device its service address, or taking it back.
#include <chrono>

#include "discovery/groupsock.h"
#include "discovery/iface.h"
#include "discovery/protocol.h"
#include "frmw/frmw.h"
#include "frmw/records.h"
#include "frmw/switchconf.h"
#include "frmw/vercmp.h"
#include "platform/co.h"
#include "platform/json.h"
#include "platform/pagemsg.h"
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

// How the VLAN 255 dialogue went: whether every line was taken, and whether the switch took the
// line that names VLAN 255 (the device then follows the name, whatever came after it).
struct vlanOutcome {
  bool done = false;
  bool nameTaken = false;
  std::string why;  // a line not taken: which, and why
};

// The name of VLAN 255 on the switch of an older device, over telnet: each line 125 ms after the
// switch's answer to the one before, and read back. Every failure is logged.
awaitable<vlanOutcome> vlanDialogue(std::string ip, char model, std::string vlanName, std::string what) {
  vlanOutcome out;
  std::optional<std::string> password;
  if (model == 'Z' || model == 'T') {
    password = needSetting(settings().switchPassword, "switchPassword");
    if (!password) co_return out;
  }
  std::string err;
  std::shared_ptr<telnet> t = co_await telnet::New(ip, err);
  if (!t) {
    logLine("telnet connection failed: " + err);
    co_return out;
  }
  bool loggedIn = true;
  if (model == 'Z')
    loggedIn = co_await t->LoginTpLink("ZuroManager", *password);
  else if (model == 'T')
    loggedIn = co_await t->LoginTpLink("TManager", *password);
  else if (model == 'W')
    loggedIn = co_await t->LoginAruba();
  if (!loggedIn) co_return out;

  const cliFamily family = model == 'W' ? cliFamily::aruba : cliFamily::tpLink;
  std::size_t nameLine = 0;
  const std::vector<scriptLine> lines = vlanNameScript(family, vlanName, &nameLine);
  // The prompt that answers the login (its last line, or the TP-Link login's "\r").
  const blockTest prompt = family == cliFamily::aruba ? telnet::arubaPrompt : telnet::tpLinkPrompt;
  const std::optional<std::string> before = co_await t->Await(prompt, "the prompt before \"con\"");
  if (!before) co_return out;
  const std::vector<std::pair<std::string, std::string>> noSecrets;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    co_await sleepFor(kPause);
    const std::optional<std::string> why = co_await sendLine(*t, family, lines[i], noSecrets);
    if (why) {
      out.why = "switch " + ip + " did not take " + lineStep(lines[i].bytes, {}) + ": " + *why;
      logLine("Switch " + ip + ": service mode " + what + " failed at " + lineStep(lines[i].bytes, {}) + ": " + *why);
      co_return out;
    }
    if (i == nameLine) out.nameTaken = true;
  }
  out.done = true;
  co_return out;
}

}  // namespace

awaitable<void> Frmw::ServiceMode(const nlohmann::json& data, PageConn& conn, Discovery& d,
                                  const Discovery::CommandLock& held, FrmwPage& page, FrmwReport& report) {
  const std::string* serialText = textMember(data, "Serial");
  const std::string* onText = textMember(data, "On");
  if (!serialText || !onText) {
    logLine("ServiceMode: the request lacks the texts \"Serial\" and \"On\"");
    co_return;
  }
  const std::string serial = restoreUnsetBytes(*serialText);
  const bool on = *onText == "on";
  const std::string what = on ? "on" : "off";

  // A device in service mode belongs to the page that put it there: another page's "on" or "off"
  // would move it under that page's update, or take it out.
  const std::uint64_t holder = holderOf(serial);
  if (holder != 0 && holder != page.id) {
    logLine("Service Mode: device " + serial + " is in service mode from another page: nothing changed");
    conn.write(toPage::serviceModeRefused("in service mode from another page"));
    co_return;
  }
  const bool mine = page.serial == serial;
  const bool holding = mine && holder == page.id;

  // The device as the table knows it, and as this page knows it while it holds it: its own
  // updates wrote the version the device runs now, whatever a scan of another page put in the
  // table meanwhile. A device the table lacks keeps what this page knows of it.
  std::string ip, version;
  const std::optional<dev> record = d.deviceBySerial(held, serial);
  if (record) {
    ip = ipText(record->Ip).value_or("");
    version = record->Version;
  }
  if (mine && (!record || holding)) {
    if (!record) ip = page.deviceIp;
    version = page.deviceVersion;
  }
  const bool factory = isFactoryTestDevice(serial, ip);

  // Where the pool stood before: a failed "on" that did not reach the device leaves it so.
  const std::optional<std::array<std::uint8_t, 4>> before = d.heldServiceIp(held, serial);
  const std::string serviceIpBefore = mine ? page.serviceIp : "";
  if (on) {
    // From now on this page's updates are for this device, once it has its service address.
    page.serviceIp = serviceIpBefore;
    page.serviceOn = mine && page.serviceOn;
    page.serial = serial;
    page.deviceIp = ip;
    page.deviceVersion = version;
    page.deviceType = serial.substr(0, 2);
    page.answered = false;
    if (factory) {
      page.serviceIp = kFactoryIp;
      page.answered = true;
      hold(serial, page.id);
      logLine("Factory test firmware detected");
      conn.write(toPage::serviceMode(page.serviceIp));
      co_return;
    }
    auto found = d.FindNewIp(held, serial);
    if (!found) {
      logLine("Service Mode: no free service address in the selected network");
      co_return;
    }
    page.serviceIp = dotted(*found);
    d.holdServiceIp(held, serial, *found);
    logLine("Service Mode: device " + serial + " has " + page.serviceIp);
  } else if (mine) {
    page.deviceIp = ip;
    page.deviceVersion = version;
  }
  if (factory) {
    if (holder == page.id) letGo(serial);  // nothing was sent to it
    co_return;
  }

  // "off" for a device this page does not hold answers with no address of this page's.
  const std::string serviceIp = on || mine ? page.serviceIp : "";
  const bool byCommand = vercmp(version, "1.8.5") >= 0;
  report.step({serial + " at " + ip,
               "switching service mode " + what +
                   (byCommand ? " (the service command)" : " (the name of VLAN 255 on its switch, over telnet)"),
               byCommand ? "nothing half done: the service command is one datagram"
                         : "the name of VLAN 255 on the device's switch possibly half changed; switch service mode " +
                               what + " again from the firmware dialog"});
  // done: the device was told and the switch took every line; reached: the device was told
  // (the switch took the name of VLAN 255), even if a later line failed.
  bool done = false, reached = false;
  std::string why;
  if (byCommand) {
    std::string datagram = serviceCommand(*serialText, on ? serviceIp : "off");
    std::shared_ptr<const ifaceAddress> sel = d.selected();
    const std::string err = co_await groupSend(std::move(sel), std::move(datagram));
    if (!err.empty())
      logLine(err);
    else
      done = reached = true;
  } else {
    const char model = serial.empty() ? '\0' : serial[0];
    std::string vlanName = on ? "S" + serviceIp : "0";
    const vlanOutcome v = co_await vlanDialogue(ip, model, std::move(vlanName), what);
    done = v.done;
    reached = v.nameTaken;
    why = v.why;
  }
  // The device took the change: it is recorded before the page hears of it.
  if (reached && records_) {
    const ServiceModeNote note{frmwDeviceNote(d, serial, ip, serviceIp, version), on, done, why};
    co_await offLoop([this, &note] { records_->serviceMode(note); });
  }

  if (reached) {
    if (mine || on) page.serviceOn = on;
    if (on) {
      hold(serial, page.id);
      page.answered = done;
    } else {
      d.releaseServiceIp(held, serial);
      letGo(serial);
    }
  } else if (on) {
    // The device did not get the new address: the pool stands as before, and so does the hold.
    if (before)
      d.holdServiceIp(held, serial, *before);
    else
      d.releaseServiceIp(held, serial);
    logLine("Service Mode: device " + serial + " did not take " + serviceIp + ": the address is free again");
    page.serviceIp = serviceIpBefore;
  }
  if (!done) {
    if (reached && on)
      logLine("Service Mode: device " + serial + " took " + serviceIp +
              ", but its switch did not take every line: it stays held by this page until switched off");
    co_return;
  }
  conn.write(toPage::serviceMode(serviceIp));
}

}  // namespace kelva
