#pragma once
// What the firmware commands did to a device, in values, for whoever keeps a record of it (the
// program's service journal). One call an outcome, made once the outcome is known and before the
// page is told it; each returns once the record is kept (it blocks: it writes to the disk).
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "frmw/switchconf.h"

namespace kelva {

// The device a command acted on, and where the command went out.
struct FrmwDeviceNote {
  std::string iface;  // the selected interface and its network ("10.77.0.1/24")
  std::string ipNet;
  std::string serial;  // raw bytes
  std::string ip;
  std::string serviceIp;
  std::string version;  // the firmware it ran when the command began
};
// The same with the interface `d` has selected now.
FrmwDeviceNote frmwDeviceNote(const Discovery& d, std::string serial, std::string ip, std::string serviceIp,
                              std::string version);

// Service mode switched on or off: `complete` when the device was told and its switch took every
// line; otherwise the device took the change (the name of VLAN 255) but a later line failed, and
// `reason` says so.
struct ServiceModeNote {
  FrmwDeviceNote device;
  bool on = false;
  bool complete = true;
  std::string reason;
};

// An update about to reach the device: every check passed, the reboot request goes next.
struct UpdateStartNote {
  FrmwDeviceNote device;
  std::string to;  // the image's version
  std::string file;
  std::string sha256;  // of the bytes that are sent
};

// An update's end. `failedStep`: "reboot", "transfer" or "switch" (empty: success).
struct UpdateEndNote {
  std::string failedStep;
  std::string reason;
  std::vector<switchOutcome> switches;
  int resent = 0;
};

class FrmwRecords {
 public:
  virtual ~FrmwRecords() = default;
  virtual void serviceMode(const ServiceModeNote& n) = 0;
  // Returns what names the update to its end.
  virtual std::string updateStarted(const UpdateStartNote& n) = 0;
  virtual void updateEnded(const std::string& id, const UpdateStartNote& start, const UpdateEndNote& n) = 0;
};

}  // namespace kelva
