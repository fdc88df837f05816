#include "frmw/frmw.h"

#include <atomic>
#include <nlohmann/json.hpp>
#include <vector>

#include "frmw/records.h"
#include "platform/log.h"

namespace kelva {

std::uint64_t newPageId() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

FrmwDeviceNote frmwDeviceNote(const Discovery& d, std::string serial, std::string ip, std::string serviceIp,
                              std::string version) {
  FrmwDeviceNote n{"", "", std::move(serial), std::move(ip), std::move(serviceIp), std::move(version)};
  if (const auto sel = d.selected()) {
    n.iface = sel->Name;
    n.ipNet = sel->IpNet;
  }
  return n;
}

std::uint64_t Frmw::holderOf(const std::string& serial) {
  std::lock_guard lk(holdersMu_);
  auto it = holders_.find(serial);
  return it == holders_.end() ? 0 : it->second;
}

void Frmw::hold(const std::string& serial, std::uint64_t page) {
  std::lock_guard lk(holdersMu_);
  holders_[serial] = page;
}

void Frmw::letGo(const std::string& serial) {
  std::lock_guard lk(holdersMu_);
  holders_.erase(serial);
}

void Frmw::PageClosed(const FrmwPage& page) {
  std::vector<std::string> left;
  {
    std::lock_guard lk(holdersMu_);
    for (auto it = holders_.begin(); it != holders_.end();) {
      if (it->second != page.id) {
        ++it;
        continue;
      }
      left.push_back(it->first);
      it = holders_.erase(it);
    }
  }
  for (const auto& serial : left)
    logLine("Service Mode: device " + serial + " stays in service mode; its page has gone, another page may take it over");
}

}  // namespace kelva
