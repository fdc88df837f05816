#pragma once
// Device discovery and control: the selected address, the device table, the scan, the device
// commands and the free address search.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/chan.h"
#include "platform/pageconn.h"

namespace kelva {

// One IPv4 address of one interface: the interface's name and "a.b.c.d/n" as the system
// reports it (the host address, not the network).
struct ifaceAddress {
  std::string Name;
  std::string IpNet;
};

// One device record. Byte fields hold the bytes as received.
struct dev {
  std::string Serial;
  std::string Ip;    // 4 bytes (or 16), empty when it did not parse
  std::string Mask;  // 4 bytes, empty when it did not parse
  std::string Version;
  std::string Hostname;
  int Identify = 0;
  std::vector<std::string> Macs;  // an entry may be empty
};

// The version table: source address text to version text.
struct safeVerByIp {
  mutable std::mutex mu;
  std::map<std::string, std::string> val;
};

class Discovery {
 public:
  // Every command from the page whose "Type" is "discovery". Takes `mu` for its length.
  // Throws nlohmann::json::exception on a payload the session must end for.
  void DiscoveryCmds(const nlohmann::json& payload, PageConn& conn);

  // The next free service address in the selected network, or nothing. Caller holds `mu`.
  std::optional<std::array<std::uint8_t, 4>> FindNewIp();

  // The selected address, or null before the first selection.
  std::shared_ptr<const ifaceAddress> selected() const;

  // Held for the length of every command that uses this object (the firmware commands take
  // Frmw's lock first, then this one).
  std::mutex mu;

  // The device table, keyed by serial. Written only under `mu`.
  std::map<std::string, dev> DevBySerial;

 private:
  friend struct DiscoveryTestAccess;

  // "discoverAll": "discoveryClear", then the scan's records into the device table and to the
  // page until the scan closes the queue.
  void discoverAllCmd(PageConn& conn);
  // One complete scan: the version pass on a task of its own, 200 ms, the serial pass; then
  // closes `queue`. The version pass is not waited for.
  void discoverAll(Chan<dev>& queue);
  // "changeip", "identify" and every other name: one datagram to the group.
  void deviceCmd(const std::string& cmd, const nlohmann::json& data);

  mutable std::mutex addressMu_;  // guards the pointer swap only
  std::shared_ptr<const ifaceAddress> address_;
  std::map<std::string, bool> manualIPs_;  // written only under `mu`
  // Shared with version passes that outlive the scan that started them.
  std::shared_ptr<safeVerByIp> verByIp_ = std::make_shared<safeVerByIp>();
  std::optional<std::array<std::uint8_t, 4>> lastServiceIp_;
};

// Sends one datagram to 239.192.0.94:5055 from a group socket made on the interface of `sel`
// (or without an interface when its name cannot be found or `sel` is null). Returns the
// error's text, empty on success.
std::string sendToGroup(const std::shared_ptr<const ifaceAddress>& sel, const std::string& datagram);

}  // namespace kelva
