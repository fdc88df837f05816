#pragma once
// Firmware update: catalogue, service mode, the update and the switch work that follows it.
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "discovery/discovery.h"
#include "platform/pageconn.h"

namespace kelva {

// Where a listed image lives.
enum class FrmwSource { builtin, folder };

class Frmw {
 public:
  // Every command from the page whose "Type" is "frmw": "getFrmwFiles", "ServiceMode" and
  // "frmwUpdate"; other names are ignored. Holds this object's lock, then `d`'s command lock,
  // for the command's length. Throws nlohmann::json::exception when "Cmd" is missing or not a
  // text.
  void FrmwCmds(const nlohmann::json& payload, PageConn& conn, Discovery& d);

 private:
  friend struct FrmwTestAccess;

  // The commands, each run to its end on the page's task under this object's lock.
  void getFrmwFiles(const nlohmann::json& data, PageConn& conn);  // catalogue.cpp
  void serviceMode(const nlohmann::json& data, PageConn& conn, Discovery& d,
                   const Discovery::CommandLock& held);            // service.cpp
  void frmwUpdate(const nlohmann::json& data, PageConn& conn);    // update.cpp

  // After a successful transfer: the switch work when the update crosses 1.8.5.
  void reconfigureSwitches(const std::string& oldVersion, const std::string& newVersion);  // switchconf.cpp
  // The two switch scripts. `secondSwitch` marks the second switch of a Zuro device.
  void updateConfTPLink(const std::string& user, const std::string& password, const std::string& ip,
                        const std::string& direction, bool secondSwitch = false);
  void updateConfAruba(const std::string& ip, const std::string& direction);

  std::mutex mu_;

  // Which device the next update is for (set by service mode).
  std::string deviceIp;
  std::string deviceVersion;
  std::string deviceType;
  std::string serviceIp;
  bool serviceOn = false;
  // File name of the last listing to its source.
  std::map<std::string, FrmwSource> fsByFile;
};

}  // namespace kelva
