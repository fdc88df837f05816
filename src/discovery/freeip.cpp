// The free address search: the next last byte, after the previous proposal, that lies inside the
// selected network and that neither the workstation nor any known device uses.
#include <bitset>

#include "discovery/discovery.h"
#include "discovery/iface.h"

namespace kelva {

std::optional<std::array<std::uint8_t, 4>> Discovery::FindNewIp(const CommandLock&, const std::string& forSerial) {
  auto sel = selected();
  if (!sel) return std::nullopt;
  auto net = parseCidr4(sel->IpNet);
  if (!net) return std::nullopt;
  const auto& w = net->ip;

  // Only the last byte varies; the first three come from the workstation. Within the
  // workstation's /24 part of the network (the whole network when it is a /24 or smaller),
  // never the network address, never the broadcast address, and never the first host address
  // after the network address, which sites customarily give their router (.1 on a /24). A /31
  // or /32 leaves nothing to propose.
  const std::uint8_t mask = net->mask[3];
  const std::uint8_t first = w[3] & mask;                                     // the network address
  const std::uint8_t last = static_cast<std::uint8_t>(first | std::uint8_t(~mask));  // the broadcast
  auto inside = [&](std::uint8_t c) { return (c & mask) == first && c > first + 1 && c < last; };

  std::bitset<256> taken;
  taken[w[3]] = true;
  for (const auto& [serial, d] : DevBySerial) {
    if (d.Ip.size() < 4) continue;
    auto b = static_cast<std::uint8_t>(d.Ip.back());
    taken[b] = true;
    // A Zuro device holds two switches, the second at the next address.
    if (!d.Serial.empty() && d.Serial[0] == 'Z') taken[static_cast<std::uint8_t>(b + 1)] = true;
  }
  // Service addresses other devices hold (another page's, or one never taken back).
  for (const auto& [serial, ip] : serviceIps_)
    if (serial != forSerial && ip[0] == w[0] && ip[1] == w[1] && ip[2] == w[2]) taken[ip[3]] = true;

  if (!lastServiceIp_) lastServiceIp_ = std::array<std::uint8_t, 4>{w[0], w[1], w[2], 1};
  auto& svc = *lastServiceIp_;
  svc[0] = w[0], svc[1] = w[1], svc[2] = w[2];
  // The rotation goes on from the previous proposal, wherever that lay.
  const std::uint8_t previous = svc[3];
  for (std::uint8_t c = previous + 1; c != previous; ++c) {
    if (!inside(c) || taken[c]) continue;
    svc[3] = c;
    return svc;
  }
  return std::nullopt;
}

void Discovery::holdServiceIp(const CommandLock&, const std::string& serial, const std::array<std::uint8_t, 4>& ip) {
  serviceIps_[serial] = ip;
}

void Discovery::releaseServiceIp(const CommandLock&, const std::string& serial) { serviceIps_.erase(serial); }

std::optional<std::array<std::uint8_t, 4>> Discovery::heldServiceIp(const CommandLock&, const std::string& serial) const {
  auto it = serviceIps_.find(serial);
  if (it == serviceIps_.end()) return std::nullopt;
  return it->second;
}

}  // namespace kelva
