#include "platform/pagemsg.h"

namespace kelva::toPage {

namespace {
// {"Cmd":cmd,"<member>":value}
template <class V>
ojson shape(const char* cmd, const char* member, V&& value) {
  ojson j;
  j["Cmd"] = cmd;
  j[member] = std::forward<V>(value);
  return j;
}
}  // namespace

std::string addressList(const std::vector<std::pair<std::string, std::string>>& nameAndIpNet) {
  ojson data = nullptr;
  for (const auto& [name, ipNet] : nameAndIpNet) data.push_back(ojson{{"Name", name}, {"IpNet", ipNet}});
  return dumpCompact(shape("addressList", "Data", std::move(data)));
}

std::string discoveryClear() { return dumpCompact(shape("discoveryClear", "Data", nullptr)); }

std::string discoveryWait() { return dumpCompact(shape("discoveryWait", "Data", nullptr)); }
std::string discoveryDone() { return dumpCompact(shape("discoveryDone", "Data", nullptr)); }

std::string discoveryAdd(const ojson& record) { return dumpIndented(shape("discoveryAdd", "Data", record)); }

std::string frmwFiles(const nlohmann::json& files) {
  // A sorted object: its members come out in ascending byte order of the names.
  return dumpIndented(shape("FrmwFiles", "Data", files));
}

std::string serviceMode(const std::string& ip) { return dumpCompact(shape("ServiceMode", "IP", ip)); }

std::string frmwProgress(std::int64_t percent) { return dumpCompact(shape("FrmwUpdate", "Progress", percent)); }

std::string serviceModeRefused(const std::string& why) {
  ojson j = shape("ServiceMode", "IP", "");
  j["Refused"] = why;
  return dumpCompact(j);
}

std::string frmwFinal(std::int64_t percent, const char* failedStep, const switchNews& switches, int resent) {
  ojson j = shape("FrmwUpdate", "Progress", percent);
  j["Final"] = true;
  if (failedStep) j["Failed"] = failedStep;
  if (!switches.failed.empty()) {
    ojson failed = ojson::array();
    for (const auto& f : switches.failed) failed.push_back(ojson{{"Ip", f.ip}, {"Step", f.step}, {"Reason", f.reason}});
    j["SwitchFailed"] = std::move(failed);
  }
  if (!switches.left.empty()) {
    ojson left = ojson::array();
    for (const auto& l : switches.left)
      left.push_back(l.noModelLetter ? ojson{{"Ip", l.ip}, {"Why", "no model letter"}} : ojson{{"Ip", l.ip}, {"Model", l.model}});
    j["SwitchLeft"] = std::move(left);
  }
  if (!switches.sshAnswering.empty()) j["SshAnswering"] = switches.sshAnswering;
  if (resent > 0) j["Resent"] = resent;
  return dumpCompact(j);
}

std::string log(const std::string& line) { return dumpCompact(shape("log", "Line", line)); }

std::string programEnding(const std::string& why) { return dumpCompact(shape("programEnding", "Data", ojson{{"Why", why}})); }

std::string frmwImport(const std::string& result, const std::string& model, const std::string& version,
                       const std::string& file, const std::string& reason) {
  ojson j;
  j["Result"] = result;
  j["Model"] = model;
  j["Version"] = version;
  j["File"] = file;
  j["Reason"] = reason;
  return dumpCompact(j);
}

}  // namespace kelva::toPage
