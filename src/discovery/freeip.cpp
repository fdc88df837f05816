// The free address search: the next last byte, after the previous proposal, that neither the
// workstation nor any known device uses.
#include <bitset>

#include "discovery/discovery.h"
#include "discovery/iface.h"

namespace kelva {

std::optional<std::array<std::uint8_t, 4>> Discovery::FindNewIp() {
  auto sel = selected();
  if (!sel) return std::nullopt;
  auto net = parseCidr4(sel->IpNet);
  if (!net) return std::nullopt;
  const auto& w = net->ip;

  std::bitset<256> taken;
  taken[w[3]] = true;
  for (const auto& [serial, d] : DevBySerial) {
    if (d.Ip.size() < 4) continue;
    auto last = static_cast<std::uint8_t>(d.Ip.back());
    taken[last] = true;
    // A Zuro device holds two switches, the second at the next address.
    if (!d.Serial.empty() && d.Serial[0] == 'Z') taken[static_cast<std::uint8_t>(last + 1)] = true;
  }

  if (!lastServiceIp_) lastServiceIp_ = std::array<std::uint8_t, 4>{w[0], w[1], w[2], 1};
  auto& svc = *lastServiceIp_;
  svc[0] = w[0], svc[1] = w[1], svc[2] = w[2];
  const std::uint8_t last = svc[3];
  for (std::uint8_t c = last + 1; c != last; ++c) {
    if (c == 0 || c == 1 || c == 255 || taken[c]) continue;
    svc[3] = c;
    return svc;
  }
  return std::nullopt;
}

}  // namespace kelva
