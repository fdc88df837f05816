#pragma once
// Firmware update: catalogue, service mode, the update and the switch work that follows it.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "discovery/discovery.h"
#include "platform/pageconn.h"

namespace kelva {

// Where a listed image lives.
enum class FrmwSource { builtin, folder };

class Frmw {
 public:
  // Every command from the page whose "Type" is "frmw": "getFrmwFiles", "ServiceMode" and
  // "frmwUpdate"; other names are ignored. Takes `mu`, then `d.mu`, for the command's length.
  // Throws nlohmann::json::exception when "Cmd" is missing or not a text.
  void FrmwCmds(const nlohmann::json& payload, PageConn& conn, Discovery& d);

  // The commands, each run to its end on the page's task (callers hold `mu` and `d.mu`).
  void getFrmwFiles(const nlohmann::json& data, PageConn& conn);                 // catalogue.cpp
  void serviceMode(const nlohmann::json& data, PageConn& conn, Discovery& d);    // service.cpp
  void frmwUpdate(const nlohmann::json& data, PageConn& conn, Discovery& d);     // update.cpp

  // After a successful transfer: the switch work when the update crosses 1.8.5.
  void reconfigureSwitches(const std::string& oldVersion, const std::string& newVersion);  // switchconf.cpp
  // The two switch scripts. `secondSwitch` marks the second switch of a Zuro device.
  void updateConfTPLink(const std::string& user, const std::string& password, const std::string& ip,
                        const std::string& direction, bool secondSwitch = false);
  void updateConfAruba(const std::string& ip, const std::string& direction);

  std::mutex mu;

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
