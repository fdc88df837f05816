#pragma once
// Device discovery and control: the selected address, the device table, the scan, the device
// commands and the free address search.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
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
  // The manual address set holds at most this many texts; more are refused with a log line.
  static constexpr std::size_t kManualMax = 256;
  // The device table holds at most this many devices; answers from further devices are dropped
  // with one log line per scan.
  static constexpr std::size_t kDeviceMax = 4096;

  // This object's command lock, held: the device table and the service addresses. A scan holds
  // it for its whole length, and so does every firmware command (they take Frmw's lock first and
  // then this one; nothing takes them the other way round); the operations that read or change
  // the device table ask for it as proof. Commands that need no device state (the interface
  // list, the selection, the manual list, the device commands) take no lock.
  class CommandLock {
   public:
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;
    ~CommandLock() { d_.release(); }

   private:
    friend class Discovery;
    CommandLock(Discovery& d, bool firmware, const std::function<void()>& waitingForFirmware) : d_(d) {
      d.acquire(firmware, waitingForFirmware);
    }
    Discovery& d_;
  };
  [[nodiscard]] CommandLock lockCommands() { return CommandLock(*this, false, {}); }
  // The same for a firmware command: a scan that has to wait for it tells its page.
  [[nodiscard]] CommandLock lockForFirmware() { return CommandLock(*this, true, {}); }

  // The page's "discovery" commands, each given its "Data" (an object). They run on the page's
  // thread, to their end.
  // "getAddressList": "addressList".
  void GetAddressList(PageConn& conn);
  // "selectAddress": the selection becomes "Name" and "IpNet"; "discoveryClear".
  void SelectAddress(const nlohmann::json& data, PageConn& conn);
  // "discoverAll": under the command lock ("discoveryWait" first when another page's firmware
  // command holds it), "discoveryClear", then the scan's records into the device table and to
  // the page until the scan is over.
  void DiscoverAll(PageConn& conn);
  // "addManualIp": the text "Ip" joins the manual address set unless the set is full.
  void AddManualIp(const nlohmann::json& data);
  // "delManualIp"
  void DelManualIp(const nlohmann::json& data);
  // "changeip", "identify" and every other name: one datagram to the group.
  void DeviceCmd(const std::string& cmd, const nlohmann::json& data);

  // The device table's record for `serial` (raw bytes), as a copy.
  std::optional<dev> deviceBySerial(const CommandLock& held, const std::string& serial) const;

  // The next free service address in the selected network, or nothing. An address that another
  // device holds as its service address (holdServiceIp) is never free; the one `forSerial` holds
  // may be handed out again.
  std::optional<std::array<std::uint8_t, 4>> FindNewIp(const CommandLock& held, const std::string& forSerial = {});

  // The service address a device (raw serial) was given, held for it until it is taken back.
  void holdServiceIp(const CommandLock& held, const std::string& serial, const std::array<std::uint8_t, 4>& ip);
  void releaseServiceIp(const CommandLock& held, const std::string& serial);
  // The service address the device holds, if any.
  std::optional<std::array<std::uint8_t, 4>> heldServiceIp(const CommandLock& held, const std::string& serial) const;

  // After a successful update: the device table's record of `serial` carries `version`, the
  // firmware the device now runs, until a scan says otherwise.
  void noteVersion(const CommandLock& held, const std::string& serial, const std::string& version);

  // The selected address, or null before the first selection. Needs no lock.
  std::shared_ptr<const ifaceAddress> selected() const;

 private:
  friend struct DiscoveryTestAccess;

  // Starts one complete scan on the I/O loop: the version pass, 200 ms, the serial pass, whose
  // records go to `queue`, closed when the serial pass is over. The version pass is not waited
  // for.
  void discoverAll(const std::shared_ptr<Chan<dev>>& queue);
  // A copy of the manual address set.
  std::map<std::string, bool> manualList() const;
  void addManualIp(const std::string& ip);

  // The command lock: whether it is held, and whether by a firmware command.
  void acquire(bool firmware, const std::function<void()>& waitingForFirmware);
  void release();
  std::mutex lockMu_;
  std::condition_variable lockFree_;
  bool held_ = false;
  bool heldByFirmware_ = false;
  mutable std::mutex addressMu_;  // guards the pointer swap only
  std::shared_ptr<const ifaceAddress> address_;
  // The device table, keyed by serial. Used only under the command lock.
  std::map<std::string, dev> DevBySerial;
  mutable std::mutex manualMu_;  // guards the manual address set
  std::map<std::string, bool> manualIPs_;
  // Shared with version passes that outlive the scan that started them.
  std::shared_ptr<safeVerByIp> verByIp_ = std::make_shared<safeVerByIp>();
  std::optional<std::array<std::uint8_t, 4>> lastServiceIp_;  // used only under the command lock
  // Raw serial to the service address that device holds. Used only under the command lock.
  std::map<std::string, std::array<std::uint8_t, 4>> serviceIps_;
};

// Sends one datagram to 239.192.0.94:5055 from a group socket made on the interface of `sel`
// (or without an interface when its name cannot be found or `sel` is null). Returns the
// error's text, empty on success.
std::string sendToGroup(const std::shared_ptr<const ifaceAddress>& sel, const std::string& datagram);

}  // namespace kelva
