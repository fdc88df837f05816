#include <nlohmann/json.hpp>

#include "discovery/discovery.h"
#include "discovery/groupsock.h"
#include "discovery/iface.h"
#include "discovery/lane.h"
#include "discovery/protocol.h"
#include "platform/json.h"
#include "platform/pagemsg.h"
#include "platform/log.h"

namespace kelva {

Discovery::Discovery() : lane_(std::make_unique<DeviceLane>()) {}
Discovery::~Discovery() = default;

DeviceLane& Discovery::lane() { return *lane_; }

// The caller shares ownership, so the address it got stays valid and unchanged when a later
// selection replaces the pointer.
std::shared_ptr<const ifaceAddress> Discovery::selected() const {
  std::lock_guard lk(addressMu_);
  return address_;
}

std::optional<dev> Discovery::deviceBySerial(const CommandLock&, const std::string& serial) const {
  auto it = DevBySerial.find(serial);
  if (it == DevBySerial.end()) return std::nullopt;
  return it->second;
}

// A serial that is not in the table is ignored; no record is created for it.
void Discovery::noteVersion(const CommandLock&, const std::string& serial, const std::string& version) {
  if (auto it = DevBySerial.find(serial); it != DevBySerial.end()) it->second.Version = version;
}

void Discovery::GetAddressList(PageConn& conn) { conn.write(addressListMsg(getIfaceAddresss())); }

void Discovery::SelectAddress(const nlohmann::json& data, PageConn& conn) {
  auto name = textMember(data, "Name"), ipNet = textMember(data, "IpNet");
  if (!name || !ipNet) return;
  {
    std::lock_guard lk(addressMu_);
    // A new object replaces the old one, which readers may still be using.
    address_ = std::make_shared<const ifaceAddress>(ifaceAddress{*name, *ipNet});
  }
  logLine("Discovery Selected Address is now: &{" + *name + " " + *ipNet + "}");
  conn.write(toPage::discoveryClear());
}

void Discovery::AddManualIp(const nlohmann::json& data) {
  if (auto ip = textMember(data, "Ip")) addManualIp(*ip);
}

void Discovery::DelManualIp(const nlohmann::json& data) {
  if (auto ip = textMember(data, "Ip")) manualIPs_.erase(*ip);
}

std::map<std::string, bool> Discovery::manualList() const { return manualIPs_; }

void Discovery::addManualIp(const std::string& ip) {
  if (manualIPs_.size() >= kManualMax && !manualIPs_.count(ip)) {
    logLine("addManualIp: the manual address list is full (" + std::to_string(kManualMax) + " addresses), " + ip +
            " not added");
    return;
  }
  manualIPs_[ip] = true;
}

boost::asio::awaitable<void> Discovery::DeviceCmd(std::string name, nlohmann::json args) {
  const std::string cmd = std::move(name);
  const nlohmann::json data = std::move(args);
  // Every member the datagram needs must be a text; otherwise nothing goes out.
  auto need = [&](const char* key) {
    auto v = textMember(data, key);
    if (!v) logLine(cmd + ": no text \"" + key + "\", nothing sent");
    return v;
  };
  auto serial = need("Serial");
  if (!serial) co_return;
  std::string datagram;
  if (cmd == "changeip") {
    auto ip = need("Ip"), mask = need("Mask");
    if (!ip || !mask) co_return;
    datagram = changeIpCommand(*serial, *ip, *mask);
  } else if (cmd == "identify") {
    auto on = need("On");
    if (!on) co_return;
    datagram = identifyCommand(*serial, *on);
  } else {
    datagram = addressedCommand(*serial, cmd);
  }
  auto sel = selected();
  if (!sel) co_return;
  if (auto err = co_await groupSend(sel, std::move(datagram)); !err.empty()) logLine(err);
}

}  // namespace kelva
