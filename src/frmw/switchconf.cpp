// Bringing a device's switch in line with its firmware after an update that crosses 1.8.5.
#include "frmw/switchconf.h"

#include "discovery/iface.h"
#include "frmw/frmw.h"
#include "frmw/vercmp.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sshKey/sshKey.h"
#include "telnet/telnet.h"

namespace kelva {

namespace {
constexpr std::string_view kBoundary = "1.8.5";
}  // namespace

std::string switchDirection(std::string_view oldVersion, std::string_view newVersion) {
  const bool oldNew = vercmp(oldVersion, kBoundary) >= 0;
  const bool newNew = vercmp(newVersion, kBoundary) >= 0;
  if (newNew && !oldNew) return "upgrade";
  if (oldNew && !newNew) return "downgrade";
  return "";
}

std::optional<std::string> secondSwitchIp(const std::string& ip) {
  auto b = parseIp4(ip);
  if (!b) return std::nullopt;
  (*b)[3] = static_cast<std::uint8_t>((*b)[3] + 1);
  return dotted(*b);
}

std::string tpLinkModel(std::string_view systemInfo) {
  std::string model;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = systemInfo.find('\n', start);
    std::string_view line = systemInfo.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.find("Hardware Version") != std::string_view::npos) {
      std::string_view rest = line.size() < 24 ? std::string_view{} : line.substr(24);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      model = std::string(rest);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return model;
}

std::vector<std::string> tpLinkScript(std::string_view direction, bool secondSwitch, std::string_view webUserPassword,
                                      std::string_view snmpPassPhrase, std::string_view serviceIp) {
  std::vector<std::string> w;
  auto add = [&](std::string s) { w.push_back(std::move(s)); };
  add("con\r");
  if (direction == "upgrade") {
    add("u n kelva pr a p " + std::string(webUserPassword) + "\r");
    add("ip ssh server\r");
    add("ip http server\r");
    add("");  // the SSH key, through the web interface
    add("no ip http server\r");
    add("snmp-server\r");
    add("snmp-server view kelva 1 include\r");
    add("snmp-server group kelva smode v3 slev authPriv read kelva write kelva\r");
    add("snmp-server user kelva local kelva smode v3 slev authPriv cmode SHA cpwd " + std::string(snmpPassPhrase) +
        " emode DES epwd " + std::string(snmpPassPhrase) + "\r");
  } else {
    add("no snmp-server user kelva\r");
    add("no snmp-server group kelva smode v3 slev authPriv\r");
    add("no snmp-server view kelva 1\r");
    add("no snmp-server\r");
    add("no ip ssh server\r");
    add("no u n kelva\r");
  }
  add("vl 255\r");
  add("n 0\r");
  add("end\r");
  add("copy r s\r");
  if (!secondSwitch) {
    add("con\r");
    add("vl 255\r");
    add("n S" + std::string(serviceIp) + "\r");
    add("end\r");
  }
  add("logout\r");
  return w;
}

std::vector<std::string> arubaScript(std::string_view direction, std::string_view snmpPassPhrase,
                                     std::string_view serviceIp) {
  const std::string pp(snmpPassPhrase);
  std::vector<std::string> w;
  w.push_back("con\r");
  if (direction == "upgrade") {
    w.push_back("ip ssh\r");
    // The answers to the questions "snmpv3 enable" asks, then the default user goes.
    w.push_back("snmpv3 enable\r" + pp + "\r" + pp + "\r" + "y" + "kelva\r" + pp + "\r" + pp + "\r" + "y" +
                "no snmpv3 user initial\r");
    w.push_back("snmpv3 group managerpriv user kelva sec-model ver3\r");
  } else {
    w.push_back("no ip ssh\r");
    w.push_back("no snmpv3 enable\ry");
  }
  w.push_back("vl 255 na 0\r");
  w.push_back("save\r");
  w.push_back("vl 255 na S" + std::string(serviceIp) + "\r");
  w.push_back("end\r");
  w.push_back("logout\r");
  w.push_back("y");
  w.push_back("n");
  return w;
}

void Frmw::reconfigureSwitches(const std::string& oldVersion, const std::string& newVersion) {
  const std::string direction = switchDirection(oldVersion, newVersion);
  if (direction.empty() || deviceType.empty()) return;
  const char model = deviceType[0];
  if (model == 'W') {
    updateConfAruba(deviceIp, direction);
    return;
  }
  if (model != 'Z' && model != 'T') return;
  auto password = needSetting(settings().switchPassword, "switchPassword");
  if (!password) return;
  if (model == 'T') {
    updateConfTPLink("TManager", *password, deviceIp, direction);
    return;
  }
  updateConfTPLink("ZuroManager", *password, deviceIp, direction);
  if (auto second = secondSwitchIp(deviceIp))
    updateConfTPLink("ZuroManager", *password, *second, direction, true);
  else
    logLine("No second switch address from the device address " + deviceIp);
}

void Frmw::updateConfTPLink(const std::string& user, const std::string& password, const std::string& ip,
                            const std::string& direction, bool secondSwitch) {
  logLine("Zuro/T1 config " + direction);
  std::string webPassword, passPhrase;
  if (direction == "upgrade") {
    auto w = needSetting(settings().webUserPassword, "webUserPassword");
    auto s = needSetting(settings().snmpPassPhrase, "snmpPassPhrase");
    auto k = needSetting(settings().sshPublicKey, "sshPublicKey");
    if (!w || !s || !k) return;
    webPassword = *w;
    passPhrase = *s;
  }
  std::string err;
  auto t = telnet::New(ip, err);
  if (!t) {
    logLine("telnet connection failed: " + err);
    logLine("If you are dongrading, the telnet server and user is probably off.");
    logLine("Please restore the old config files!");
    return;
  }
  if (!t->LoginTpLink(user, password)) return;
  if (!t->Await(telnet::tpLinkPrompt, "the prompt after the login")) return;
  if (!t->Write("s system-i\r")) return;
  std::vector<std::string> taken;
  if (!t->Await(telnet::tpLinkPrompt, "the system information", &taken)) return;
  std::string info;
  for (const auto& b : taken) info += b;
  if (tpLinkModel(info) != kTpLinkModel) return;
  for (const auto& line : tpLinkScript(direction, secondSwitch, webPassword, passPhrase, serviceIp)) {
    if (line.empty())
      UploadSshKeyV1(ip, "kelva", webPassword);  // a failure is logged; the script goes on
    else if (!t->Write(line))
      return;  // the session is over
  }
}

void Frmw::updateConfAruba(const std::string& ip, const std::string& direction) {
  logLine("Wrenx config " + direction + " , IP: " + ip);
  std::string passPhrase;
  if (direction == "upgrade") {
    auto s = needSetting(settings().snmpPassPhrase, "snmpPassPhrase");
    if (!s) return;
    passPhrase = *s;
  }
  std::string err;
  auto t = telnet::New(ip, err);
  if (!t) {
    logLine("telnet connection failed: " + err);
    return;
  }
  if (!t->LoginAruba()) return;
  for (const auto& line : arubaScript(direction, passPhrase, serviceIp))
    if (!t->Write(line)) return;  // the session is over
}

}  // namespace kelva
