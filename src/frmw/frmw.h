#pragma once
// Firmware update: catalogue, service mode, the update and the switch work that follows it.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "discovery/discovery.h"
#include "frmw/report.h"
#include "platform/pageconn.h"

namespace kelva {

// Where a listed image lives.
enum class FrmwSource { builtin, folder };

// One image of a listing: where it lives, what it carried when it was checked, and a digest of
// its bytes then, so that an image that changed afterwards is refused.
struct listedImage {
  FrmwSource source = FrmwSource::builtin;
  std::string model;
  std::string version;
  std::size_t digest = 0;
};

// A number no other page's state carries.
std::uint64_t newPageId();

// What one page's firmware commands remember between its messages. It belongs to the page's
// connection: two pages may each hold a device in service mode, and one page's update never acts
// on the device another page chose.
struct FrmwPage {
  // The device of this page's last successful "ServiceMode" "on" (empty serial: none yet). Its
  // version follows each successful update, so that the next update and "off" use the method of
  // the firmware the device runs now.
  std::string serial;  // raw bytes
  std::string deviceIp;
  std::string deviceVersion;
  std::string deviceType;
  std::string serviceIp;
  bool serviceOn = false;
  // The "on" for `serial` got its service address: only then may an update act on the device.
  bool answered = false;
  // File name of this page's last listing to its image.
  std::map<std::string, listedImage> fsByFile;
  // Which page this is, for the devices it holds in service mode.
  std::uint64_t id = newPageId();
};

class FrmwRecords;

class Frmw {
 public:
  // Where the commands' outcomes are recorded (records.h); none: nowhere. Set before the first
  // command.
  void setRecords(FrmwRecords* r) { records_ = r; }

  // The page's "frmw" commands, each given its "Data" (an object) and the state of the page that
  // sent it; each tells its steps through `report`.
  // "getFrmwFiles": needs nothing but the page's own state, so it does not take the device lane
  // and is answered while another page's command runs (catalogue.cpp).
  void GetFrmwFiles(const nlohmann::json& data, PageConn& conn, FrmwPage& page, FrmwReport& report);
  // "getFrmwFiles" reads the disk: on the calling thread, never the loop's.
  // "ServiceMode" (service.cpp) and "frmwUpdate" (update.cpp), for the holder of `d`'s device
  // lane, one at a time: coroutines on the loop; `data`, `conn`, `d`, `held`, `page` and `report`
  // live until they are over.
  boost::asio::awaitable<void> ServiceMode(const nlohmann::json& data, PageConn& conn, Discovery& d,
                                           const Discovery::CommandLock& held, FrmwPage& page, FrmwReport& report);
  boost::asio::awaitable<void> FrmwUpdate(const nlohmann::json& data, PageConn& conn, Discovery& d,
                                          const Discovery::CommandLock& held, FrmwPage& page, FrmwReport& report);

  // The page's connection has ended (its commands are over): the devices it holds in service
  // mode stay there, held by no page, and another page may take them over. Takes no lock that a
  // command holds.
  void PageClosed(const FrmwPage& page);

 private:
  friend struct FrmwTestAccess;

  // A device in service mode is held by the page that put it there (raw serial to the page's
  // id), until that page takes it out or its connection ends. Another page's "ServiceMode"
  // changes nothing on it.
  std::uint64_t holderOf(const std::string& serial);
  void hold(const std::string& serial, std::uint64_t page);
  void letGo(const std::string& serial);

  FrmwRecords* records_ = nullptr;
  std::mutex holdersMu_;  // guards holders_ alone, never held across a wait
  std::map<std::string, std::uint64_t> holders_;
};

}  // namespace kelva
