#pragma once
// Device discovery and control: the selected address, the device table, the scan, the device
// commands and the free address search.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

// The version table: source address text to version text. Loop only.
struct safeVerByIp {
  std::map<std::string, std::string> val;
};

// A device told to take a new address, in values, for whoever keeps a record of it (the
// program's service journal). The call blocks until the record is kept; the device commands make
// it off the loop, once the command has gone out.
struct AddressChangeNote {
  std::string iface;  // the selected interface and its network
  std::string ipNet;
  std::string serial;  // raw bytes
  std::string ip;      // where the last scan that found it saw it; empty: not seen
  std::string newIp;
  std::string newMask;
};
class DeviceRecords {
 public:
  virtual ~DeviceRecords() = default;
  virtual void addressChanged(const AddressChangeNote& n) = 0;
};

class DeviceLane;
// The scan's device queue: a channel between the scan's passes and the command that stores and
// announces its records (scan.cpp).
struct devQueue;

class Discovery {
 public:
  Discovery();
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // The manual address set holds at most this many texts; more are refused with a log line.
  static constexpr std::size_t kManualMax = 256;
  // The device table holds at most this many devices; answers from further devices are dropped
  // with one log line per scan.
  static constexpr std::size_t kDeviceMax = 4096;

  // Proof that the caller has the device lane (DeviceLane, lane.h): the device table and the
  // service addresses are its holder's. Scans and firmware commands take the lane in turn; the
  // operations that read or change the device table ask for this as proof. Commands that need no
  // device state (the interface list, the selection, the manual list, the device commands) do not
  // take the lane. lockCommands() gives it to code that is alone with this object (a test).
  class CommandLock {
   public:
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;
    CommandLock(CommandLock&&) = default;

   private:
    friend class Discovery;
    friend class DeviceLane;
    CommandLock() = default;
  };
  [[nodiscard]] CommandLock lockCommands() { return CommandLock(); }

  // The lane that scans and firmware commands take in turn.
  DeviceLane& lane();

  // Where the device commands' changes are recorded; none: nowhere. Set before the first command.
  void setRecords(DeviceRecords* r) { records_ = r; }

  // The page's "discovery" commands, each given its "Data" (an object). They run on the I/O
  // loop.
  // "getAddressList": "addressList".
  void GetAddressList(PageConn& conn);
  // "selectAddress": the selection becomes "Name" and "IpNet"; "discoveryClear".
  void SelectAddress(const nlohmann::json& data, PageConn& conn);
  // "discoverAll", once the caller has the lane: "discoveryClear", then the scan's records into
  // the device table and to the page until the scan is over. Nothing for a page that has gone.
  // A coroutine (scan.cpp); `conn` and `held` live until it is over.
  boost::asio::awaitable<void> DiscoverAll(PageConn& conn, const CommandLock& held);
  // "addManualIp": the text "Ip" joins the manual address set unless the set is full.
  void AddManualIp(const nlohmann::json& data);
  // "delManualIp"
  void DelManualIp(const nlohmann::json& data);
  // "changeip", "identify" and every other name: one datagram to the group. A coroutine.
  boost::asio::awaitable<void> DeviceCmd(std::string cmd, nlohmann::json data);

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

  // One complete scan: the version pass, 200 ms, the serial pass, whose records go to `queue`,
  // closed when the serial pass is over. The version pass is not waited for.
  boost::asio::awaitable<void> discoverAll(std::shared_ptr<devQueue> queue);
  // A copy of the manual address set.
  std::map<std::string, bool> manualList() const;
  void addManualIp(const std::string& ip);

  std::unique_ptr<DeviceLane> lane_;
  DeviceRecords* records_ = nullptr;
  // Loop only: the address each device of the table announced when a scan last found it, for
  // the device commands' records (they run without the lane, so they never read the table).
  std::map<std::string, std::string> seenIp_;
  mutable std::mutex addressMu_;  // guards the pointer swap only (firmware commands read it)
  std::shared_ptr<const ifaceAddress> address_;
  // The device table, keyed by serial. Used only by the lane's holder.
  std::map<std::string, dev> DevBySerial;
  std::map<std::string, bool> manualIPs_;  // loop only
  // Shared with version passes that outlive the scan that started them. Loop only.
  std::shared_ptr<safeVerByIp> verByIp_ = std::make_shared<safeVerByIp>();
  std::optional<std::array<std::uint8_t, 4>> lastServiceIp_;  // used only by the lane's holder
  // Raw serial to the service address that device holds. Used only by the lane's holder.
  std::map<std::string, std::array<std::uint8_t, 4>> serviceIps_;
};

// Loop: one datagram to 239.192.0.94:5055 from a group socket made on the interface of `sel`
// (or without an interface when its name cannot be found or `sel` is null). Gives the error's
// text, empty on success.
boost::asio::awaitable<std::string> groupSend(std::shared_ptr<const ifaceAddress> sel, std::string datagram);

}  // namespace kelva
