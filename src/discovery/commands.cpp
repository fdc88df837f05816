#include <nlohmann/json.hpp>

#include "discovery/discovery.h"
#include "discovery/iface.h"
#include "discovery/protocol.h"
#include "platform/json.h"
#include "platform/log.h"

namespace kelva {

namespace {
// The text member `key` of `obj`, or nothing when `obj` is no object or the member no text.
std::optional<std::string> textMember(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

std::shared_ptr<const ifaceAddress> Discovery::selected() const {
  std::lock_guard lk(addressMu_);
  return address_;
}

void Discovery::DiscoveryCmds(const nlohmann::json& payload, PageConn& conn) {
  std::lock_guard cmdLock(mu);
  auto cmd = textMember(payload, "Cmd");
  if (!cmd) return;
  static const nlohmann::json noData = nlohmann::json::object();
  auto dataIt = payload.find("Data");
  const nlohmann::json& data = dataIt == payload.end() ? noData : *dataIt;

  if (*cmd == "getAddressList") {
    conn.write(addressListMsg(getIfaceAddresss()));
  } else if (*cmd == "selectAddress") {
    auto name = textMember(data, "Name"), ipNet = textMember(data, "IpNet");
    if (!name || !ipNet) return;
    {
      std::lock_guard lk(addressMu_);
      address_ = std::make_shared<const ifaceAddress>(ifaceAddress{*name, *ipNet});
    }
    logLine("Discovery Selected Address is now: &{" + *name + " " + *ipNet + "}");
    conn.write(pageMsg("discoveryClear", "Data", nullptr));
  } else if (*cmd == "discoverAll") {
    discoverAllCmd(conn);
  } else if (*cmd == "addManualIp") {
    if (auto ip = textMember(data, "Ip")) manualIPs_[*ip] = true;
  } else if (*cmd == "delManualIp") {
    if (auto ip = textMember(data, "Ip")) manualIPs_.erase(*ip);
  } else {
    deviceCmd(*cmd, data);
  }
}

void Discovery::deviceCmd(const std::string& cmd, const nlohmann::json& data) {
  // Every member the datagram needs must be a text; otherwise nothing goes out.
  auto need = [&](const char* key) {
    auto v = textMember(data, key);
    if (!v) logLine(cmd + ": no text \"" + key + "\", nothing sent");
    return v;
  };
  auto serial = need("Serial");
  if (!serial) return;
  std::string datagram;
  if (cmd == "changeip") {
    auto ip = need("Ip"), mask = need("Mask");
    if (!ip || !mask) return;
    datagram = changeIpCommand(*serial, *ip, *mask);
  } else if (cmd == "identify") {
    auto on = need("On");
    if (!on) return;
    datagram = identifyCommand(*serial, *on);
  } else {
    datagram = addressedCommand(*serial, cmd);
  }
  auto sel = selected();
  if (!sel) return;
  if (auto err = sendToGroup(sel, datagram); !err.empty()) logLine(err);
}

}  // namespace kelva
