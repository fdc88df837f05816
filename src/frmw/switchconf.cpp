// Bringing a device's switch in line with its firmware after an update that crosses 1.8.5.
#include "frmw/switchconf.h"

#include "discovery/iface.h"
#include "frmw/vercmp.h"
#include "platform/co.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sshKey/sshKey.h"
#include "telnet/telnet.h"

namespace kelva {

namespace {
constexpr std::string_view kBoundary = "1.8.5";
// How long a TP-Link switch's SSH server may take to answer after an upgrade.
constexpr std::chrono::seconds kSshWithin{30};
}  // namespace

// Only a change of side counts. "1.8.4" to "1.8.5" is "upgrade", the way back is "downgrade", and
// two versions on the same side give the empty string, on which reconfigureSwitches does nothing.
std::string switchDirection(std::string_view oldVersion, std::string_view newVersion) {
  const bool oldNew = vercmp(oldVersion, kBoundary) >= 0;
  const bool newNew = vercmp(newVersion, kBoundary) >= 0;
  if (newNew && !oldNew) return "upgrade";
  if (oldNew && !newNew) return "downgrade";
  return "";
}

// The second switch is expected one address above the first: a last byte of 20 gives 21. Only the
// last byte changes, with no carry into the third. Text that parseIp4 does not accept gives
// nothing.
std::optional<std::string> secondSwitchIp(const std::string& ip) {
  auto b = parseIp4(ip);
  if (!b) return std::nullopt;
  (*b)[3] = static_cast<std::uint8_t>((*b)[3] + 1);
  return dotted(*b);
}

// Goes through the text line by line, including a last line without "\n". If several lines name a
// hardware version the last one wins, and without such a line the result is empty, which the
// caller treats as a failure.
std::string tpLinkModel(std::string_view systemInfo) {
  std::string model;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = systemInfo.find('\n', start);
    std::string_view line = systemInfo.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.find("Hardware Version") != std::string_view::npos) {
      // The value is taken by column, not by separator: whatever stands from the 25th character
      // on. A shorter line gives an empty value instead of making substr throw.
      std::string_view rest = line.size() < 24 ? std::string_view{} : line.substr(24);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      model = std::string(rest);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return model;
}

std::chrono::seconds answerLimit(const scriptLine& line) { return std::chrono::seconds(line.save ? 60 : 10); }

std::vector<scriptLine> tpLinkScript(std::string_view direction, bool secondSwitch, std::string_view webUserPassword,
                                     std::string_view snmpPassPhrase, std::string_view serviceIp) {
  std::vector<scriptLine> w;
  auto add = [&](std::string s) { w.push_back({std::move(s)}); };
  add("con\r");
  if (direction == "upgrade") {
    add("u n kelva pr a p " + std::string(webUserPassword) + "\r");
    add("ip ssh server\r");
    add("ip http server\r");
    w.push_back({"", 0});  // the SSH key, through the web interface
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
  w.push_back({"copy r s\r", 1, true});
  if (!secondSwitch) {
    add("con\r");
    add("vl 255\r");
    add("n S" + std::string(serviceIp) + "\r");
    add("end\r");
  }
  w.push_back({"logout\r", 0});
  return w;
}

std::vector<scriptLine> arubaScript(std::string_view direction, std::string_view snmpPassPhrase,
                                    std::string_view serviceIp) {
  const std::string pp(snmpPassPhrase);
  std::vector<scriptLine> w;
  w.push_back({"con\r"});
  if (direction == "upgrade") {
    w.push_back({"ip ssh\r"});
    // The answers to the questions "snmpv3 enable" asks, then the default user goes: two commands.
    w.push_back({"snmpv3 enable\r" + pp + "\r" + pp + "\r" + "y" + "kelva\r" + pp + "\r" + pp + "\r" + "y" +
                     "no snmpv3 user initial\r",
                 2});
    w.push_back({"snmpv3 group managerpriv user kelva sec-model ver3\r"});
  } else {
    w.push_back({"no ip ssh\r"});
    w.push_back({"no snmpv3 enable\ry"});
  }
  w.push_back({"vl 255 na 0\r"});
  w.push_back({"save\r", 1, true});
  w.push_back({"vl 255 na S" + std::string(serviceIp) + "\r"});
  w.push_back({"end\r"});
  // The logout and the answers to its two questions.
  w.push_back({"logout\r", 0});
  w.push_back({"y", 0});
  w.push_back({"n", 0});
  return w;
}

std::vector<scriptLine> vlanNameScript(cliFamily family, std::string_view vlanName, std::size_t* nameLine) {
  const std::string name(vlanName);
  if (family == cliFamily::aruba) {
    if (nameLine) *nameLine = 1;
    return {{"con\r"}, {"vl 255 na " + name + "\r"}, {"end\r"}, {"logout\r", 0}, {"y", 0}, {"n", 0}};
  }
  if (nameLine) *nameLine = 2;
  return {{"con\r"}, {"vl 255\r"}, {"n " + name + "\r"}, {"end\r"}, {"logout\r", 0}};
}

std::vector<std::string> scriptBytes(const std::vector<scriptLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.bytes);
  return out;
}

// Handles the pairs in the order given and replaces each occurrence, so that a script line can be
// shown in a log or an outcome.
std::string withoutSecrets(std::string text, const std::vector<std::pair<std::string, std::string>>& secrets) {
  for (const auto& [secret, standIn] : secrets) {
    // An empty secret would be found at every position and the loop would never end. It does
    // occur: a downgrade leaves the upgrade's settings empty.
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + standIn.size()))
      text.replace(at, secret.size(), standIn);
  }
  return text;
}

std::string lineStep(std::string_view bytes, const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::string shown(bytes);
  while (!shown.empty() && shown.back() == '\r') shown.pop_back();
  return "the line \"" + escapeControls(withoutSecrets(shown, secrets)) + "\"";
}

std::string lineFailure(std::string_view why, std::string_view answer, bool refused,
                        const std::vector<std::pair<std::string, std::string>>& secrets) {
  // What came back, without the blank lines around it.
  constexpr std::size_t kShown = 300;
  std::string_view a = answer;
  auto blank = [](char c) { return c == '\r' || c == '\n' || c == ' '; };
  while (!a.empty() && blank(a.front())) a.remove_prefix(1);
  while (!a.empty() && blank(a.back())) a.remove_suffix(1);
  std::string text = escapeControls(withoutSecrets(std::string(a), secrets));
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  if (refused) return "the switch answered \"" + text + "\"";
  return std::string(why) + (text.empty() ? ", nothing came back" : "; it sent \"" + text + "\"");
}

awaitable<std::optional<std::string>> sendLine(telnet& t, cliFamily family, scriptLine line,
                                               std::vector<std::pair<std::string, std::string>> secrets) {
  if (line.commands == 0) {
    const bool written = co_await t.Write(line.bytes);
    if (written) co_return std::nullopt;
    t.Close();
    co_return "it did not go out: " + t.failure();
  }
  const telnet::lineResult got = co_await t.Command(line.bytes, family, line.commands, answerLimit(line));
  if (got.how == telnet::lineResult::end::answered && !got.error) co_return std::nullopt;
  t.Close();  // the dialogue cannot go on: nothing more is written or read
  co_return lineFailure(got.why, got.text, got.how == telnet::lineResult::end::answered, secrets);
}

namespace {

using result = switchOutcome::result;
using secretList = std::vector<std::pair<std::string, std::string>>;

switchOutcome failedAt(const std::string& ip, std::string step, std::string reason) {
  return {result::failed, ip, "", std::move(step), std::move(reason)};
}

// The settings a script needs, each logged by its name when missing (needSetting).
struct missingSettings {
  std::vector<std::string> names;
  // Returns an empty text for a missing setting and keeps its name, so a caller can ask for
  // several and then report them all together by looking at `names`.
  std::string need(const std::optional<std::string>& value, const char* name) {
    auto v = needSetting(value, name);
    if (!v) names.emplace_back(name);
    return v.value_or("");
  }
  // Call it only when `names` is not empty. One name reads "the setting snmpPassPhrase is
  // missing", two read "the settings webUserPassword, snmpPassPhrase are missing".
  std::string reason() const {
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
    return (names.size() == 1 ? "the setting " : "the settings ") + list + (names.size() == 1 ? " is" : " are") +
           " missing";
  }
};

// The step of one switch's script.
void noteSwitchStep(FrmwReport& report, const std::string& ip, const std::string& direction) {
  report.stepText("reconfiguring its switch at " + ip + " (" + direction + ")");
}

awaitable<switchOutcome> updateConfTPLink(std::string user, std::string password, std::string ip, std::string direction,
                                          std::string serviceIp, bool secondSwitch, FrmwReport& report) {
  noteSwitchStep(report, ip, direction);
  logLine("Zuro/T1 config " + direction);
  std::string webPassword, passPhrase;
  if (direction == "upgrade") {
    missingSettings missing;
    webPassword = missing.need(settings().webUserPassword, "webUserPassword");
    passPhrase = missing.need(settings().snmpPassPhrase, "snmpPassPhrase");
    missing.need(settings().sshPublicKey, "sshPublicKey");
    if (!missing.names.empty()) co_return failedAt(ip, "the settings", missing.reason());
  }
  std::string err;
  std::shared_ptr<telnet> t = co_await telnet::New(ip, err);
  if (!t) {
    logLine("telnet connection failed: " + err);
    logLine("If you are dongrading, the telnet server and user is probably off.");
    logLine("Please restore the old config files!");
    co_return failedAt(ip, "the telnet connection", err);
  }
  const bool loggedIn = co_await t->LoginTpLink(user, password);
  if (!loggedIn) co_return failedAt(ip, "the login as " + user, t->failure());
  const std::optional<std::string> prompt = co_await t->Await(telnet::tpLinkPrompt, "the prompt after the login");
  if (!prompt) co_return failedAt(ip, "the prompt after the login", t->failure());
  std::vector<std::string> taken;
  const std::string ask = "s system-i\r";
  const bool asked = co_await t->Write(ask);
  std::optional<std::string> infoEnd;
  if (asked) infoEnd = co_await t->Await(telnet::tpLinkPrompt, "the system information", &taken);
  if (!infoEnd) co_return failedAt(ip, "the system information", t->failure());
  std::string info;
  for (const auto& b : taken) info += b;
  const std::string model = tpLinkModel(info);
  if (model.empty()) co_return failedAt(ip, "the system information", "it names no hardware version");
  if (model != kTpLinkModel) co_return switchOutcome{result::left, ip, model, "", ""};

  const secretList secrets = {
      {password, "<switchPassword>"}, {webPassword, "<webUserPassword>"}, {passPhrase, "<snmpPassPhrase>"}};
  switchOutcome out{result::done, ip, "", "", ""};
  // Each line after the switch's answer to the one before; the first after the prompt that
  // answered the system information.
  const std::vector<scriptLine> lines = tpLinkScript(direction, secondSwitch, webPassword, passPhrase, serviceIp);
  for (const scriptLine& line : lines) {
    if (line.bytes.empty()) {
      // A failed installation is logged; the script goes on, so that the web server goes off again.
      auto upload = UploadSshKeyV1(ip, "kelva", webPassword);
      const std::string failure = co_await std::move(upload);
      if (!failure.empty() && out.r == result::done) out = failedAt(ip, "the SSH key upload", failure);
      continue;
    }
    const std::optional<std::string> why = co_await sendLine(*t, cliFamily::tpLink, line, secrets);
    if (why) co_return failedAt(ip, lineStep(line.bytes, secrets), *why);  // nothing more goes to the switch
  }
  t.reset();  // the switch ends the session after "logout"
  if (out.r != result::done) co_return out;
  // What the switch's SSH server does now tells whether it took its lines: after an upgrade it
  // answers (it may first make its host key), after a downgrade it no longer does.
  if (direction == "upgrade") {
    auto looks = awaitSshServer(ip, kSshWithin);
    const sshAnswer ssh = co_await std::move(looks);
    if (!ssh.answering)
      co_return failedAt(ip, lineStep("ip ssh server", {}),
                         "its SSH server does not answer on port 22 within " + std::to_string(kSshWithin.count()) +
                             " s: " + escapeControls(ssh.text));
    logLine("Switch " + ip + ": SSH server answering: " + ssh.text);
    out.sshAnswering = true;
  } else {
    auto look = probeSshServer(ip);
    const sshAnswer ssh = co_await std::move(look);
    if (ssh.answering)
      co_return failedAt(ip, lineStep("no ip ssh server", {}),
                         "its SSH server still answers on port 22: " + escapeControls(ssh.text));
  }
  co_return out;
}

awaitable<switchOutcome> updateConfAruba(std::string ip, std::string direction, std::string serviceIp,
                                         FrmwReport& report) {
  noteSwitchStep(report, ip, direction);
  logLine("Wrenx config " + direction + " , IP: " + ip);
  std::string passPhrase;
  if (direction == "upgrade") {
    missingSettings missing;
    passPhrase = missing.need(settings().snmpPassPhrase, "snmpPassPhrase");
    if (!missing.names.empty()) co_return failedAt(ip, "the settings", missing.reason());
  }
  std::string err;
  std::shared_ptr<telnet> t = co_await telnet::New(ip, err);
  if (!t) {
    logLine("telnet connection failed: " + err);
    co_return failedAt(ip, "the telnet connection", err);
  }
  const bool loggedIn = co_await t->LoginAruba();
  if (!loggedIn) co_return failedAt(ip, "the login", t->failure());
  // The login returns before the prompt that answers its last line: each line of the script
  // then goes out after the switch's answer to the one before.
  const std::optional<std::string> prompt = co_await t->Await(telnet::arubaPrompt, "the prompt after the login");
  if (!prompt) co_return failedAt(ip, "the prompt after the login", t->failure());
  const secretList secrets = {{passPhrase, "<snmpPassPhrase>"}};
  const std::vector<scriptLine> lines = arubaScript(direction, passPhrase, serviceIp);
  for (const scriptLine& line : lines) {
    const std::optional<std::string> why = co_await sendLine(*t, cliFamily::aruba, line, secrets);
    if (why) co_return failedAt(ip, lineStep(line.bytes, secrets), *why);
  }
  co_return switchOutcome{result::done, ip, "", "", ""};
}

// The log line of an outcome that is not plainly done.
void tell(const switchOutcome& o, const std::string& direction) {
  if (o.r == result::failed)
    logLine("Switch " + o.ip + ": the " + direction + " failed at " + o.step + ": " + o.reason);
  else if (o.r == result::left)
    logLine("Switch " + o.ip + ": hardware version \"" + o.model + "\", not " + std::string(kTpLinkModel) +
            ": left as it was");
  else if (o.r == result::noModel)
    logLine("Switch " + o.ip + ": the device's serial has no model letter (never programmed): left as it was");
}

}  // namespace

awaitable<std::vector<switchOutcome>> reconfigureSwitches(switchTarget device, std::string oldVersion,
                                                          std::string newVersion, FrmwReport& report) {
  const std::string direction = switchDirection(oldVersion, newVersion);
  if (direction.empty() || device.type.empty()) co_return std::vector<switchOutcome>{};
  const char model = device.type[0];
  if (model != 'W' && model != 'Z' && model != 'T') {
    // No script to choose by the serial, so nothing says its switch is in line: the technician
    // is told.
    const switchOutcome o{result::noModel, device.ip, "", "", ""};
    tell(o, direction);
    co_return std::vector<switchOutcome>{o};
  }
  report.step({device.words, "",
               "its switch part way through its reconfiguration: the device runs firmware " + newVersion +
                   " already, and the switch's settings may match neither firmware"});
  std::vector<switchOutcome> out;
  if (model == 'W') {
    switchOutcome o = co_await updateConfAruba(device.ip, direction, device.serviceIp, report);
    out.push_back(std::move(o));
  } else {
    missingSettings missing;
    const std::string password = missing.need(settings().switchPassword, "switchPassword");
    const std::string user = model == 'T' ? "TManager" : "ZuroManager";
    if (!missing.names.empty()) {
      out.push_back(failedAt(device.ip, "the settings", missing.reason()));
    } else {
      switchOutcome first = co_await updateConfTPLink(user, password, device.ip, direction, device.serviceIp, false, report);
      out.push_back(std::move(first));
      if (model == 'Z') {
        if (const std::optional<std::string> second = secondSwitchIp(device.ip)) {
          switchOutcome o = co_await updateConfTPLink(user, password, *second, direction, device.serviceIp, true, report);
          out.push_back(std::move(o));
        } else {
          out.push_back(failedAt(device.ip, "the second switch",
                                 "no second switch address from the device address " + device.ip));
        }
      }
    }
  }
  for (const auto& o : out) tell(o, direction);
  co_return out;
}

}  // namespace kelva
