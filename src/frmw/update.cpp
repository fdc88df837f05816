// "frmwUpdate": reboot the device into its boot loader, send the image by TFTP with progress
// messages to the page, then bring the switch in line with the new firmware.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "discovery/protocol.h"
#include "frmw/catalogue.h"
#include "frmw/datagram.h"
#include "frmw/frmw.h"
#include "frmw/records.h"
#include "frmw/switchconf.h"
#include "frmw/tftp.h"
#include "frmw/vercmp.h"
#include "platform/co.h"
#include "platform/json.h"
#include "platform/pagemsg.h"
#include "platform/log.h"
#include "platform/sha256.h"

namespace kelva {

namespace {

using namespace std::chrono_literals;

constexpr int kRebootAttempts = 12;
constexpr auto kRebootWait = 2s;
// Longer answers count by their first bytes only.
constexpr size_t kAnswerMax = 1024;

// The command's last message: when the update failed it names the step that failed: "service"
// (this page holds no such device in service mode) or "image" (the image cannot be sent), both
// before anything went to a device; "reboot" when the device never answered the reboot request
// and no block got through; "transfer"; "switch" when the image got through but a switch did not
// take its script. The switches that failed are named with their step; those left as they were
// on purpose (another hardware version, no model letter) are listed, and so are those whose SSH
// server answered after an upgrade. `resent`: the data blocks the transfer sent again.
std::string finalMsg(std::int64_t percent, const char* failedStep, const std::vector<switchOutcome>& switches = {},
                     int resent = 0) {
  toPage::switchNews news;
  for (const auto& o : switches) {
    using r = switchOutcome::result;
    if (o.r == r::failed) news.failed.push_back({o.ip, o.step, o.reason});
    if (o.r == r::left) news.left.push_back({o.ip, o.model, false});
    if (o.r == r::noModel) news.left.push_back({o.ip, "", true});
    if (o.r == r::done && o.sshAnswering) news.sshAnswering.push_back(o.ip);
  }
  return toPage::frmwFinal(percent, failedStep, news, resent);
}

// How the reboot request ended. `goOn` false when the command has to end (the socket or a send
// failed), with `why`; `answered` whether the device answered.
struct rebootOutcome {
  bool goOn = false;
  bool answered = false;
  std::string why;
};

// Loop: asks the MCU at `target` to reboot into its boot loader, at most 12 times, each answer
// awaited for 2 s.
awaitable<rebootOutcome> reboot(std::string targetIp, std::string ip, std::string version, std::string service,
                                PageConn& conn, FrmwReport& report) {
  const std::string target = std::move(targetIp), deviceIp = std::move(ip), deviceVersion = std::move(version),
                    serviceIp = std::move(service);
  rebootOutcome out;
  asio::ip::udp::socket sock(co_await asio::this_coro::executor);
  if (const auto ec = openConnected(sock, target, kDevicePort); ec) {
    out.why = ec.message();
    logLine(out.why);
    co_return out;
  }
  logLine("Frmw Update: " + deviceIp + " v" + deviceVersion);

  const std::string request = rebootRequest(serviceIp);
  std::vector<unsigned char> buf = datagramBuffer();
  for (int attempt = 0; attempt < kRebootAttempts; ++attempt) {
    report.stepText("asking it to reboot into its boot loader (attempt " + std::to_string(attempt + 1) + " of " +
                    std::to_string(kRebootAttempts) + ")");
    if (const auto sent = co_await sendDatagram(sock, request.data(), request.size()); sent) {
      out.why = "reboot: Write: " + sent.message();
      logLine(out.why);
      co_return out;
    }
    const received r = co_await receiveUntil(sock, buf, kAnswerMax, std::chrono::steady_clock::now() + kRebootWait);
    if (r.ec) {
      logLine("reboot: Read:  " + r.ec.message());
      continue;
    }
    const std::string_view answer(reinterpret_cast<const char*>(buf.data()), r.n);
    if (isRebootAnswer(answer)) {
      // The answer's own line feed ends the entry.
      logLine("reboot answer: " + std::string(answer.substr(0, answer.size() - 1)));
      out.goOn = out.answered = true;
      co_return out;
    }
    logLine("reboot: bad answer");
  }
  logLine("Reboot fail, try to start tftp transfer");
  conn.write(toPage::frmwProgress(0));
  out.goOn = true;
  co_return out;
}

// What the page is told of an update once the device is acted on: the percentage reached after
// every acknowledged block, and at the end the last message, made from what is known then. The
// end is told once, by its caller, after it is recorded.
class updateProgress {
 public:
  updateProgress(std::uintmax_t size, PageConn& conn, FrmwReport& report)
      : size_(size), conn_(conn), report_(report) {}

  // The reboot request: whether the device answered it, or why the command cannot go on.
  void rebooted(const rebootOutcome& r) {
    rebootAnswered_ = r.answered;
    if (!r.goOn) rebootFailure_ = r.why;
  }
  // The transfer's step begins, in words, for the step note.
  void describe(std::string what) {
    what_ = std::move(what);
    transferBegun_ = true;
    report_.stepText(what_ + " (0 %)");
  }
  void blockAcked(int bytes) {
    counter_ += static_cast<std::uintmax_t>(bytes);
    conn_.write(toPage::frmwProgress(percent()));
    report_.stepText(what_ + " (" + std::to_string(percent()) + " %)");
  }
  // The transfer ended: how, and how many blocks it sent again.
  void transferred(const TftpOutcome& t) {
    resent_ = t.resent;
    transferOver_ = true;
    if (t) return;
    failed_ = true;
    reason_ = t.reason;
    conn_.write(toPage::frmwProgress(0));
  }
  void switchesDone(std::vector<switchOutcome> outcomes) { switches_ = std::move(outcomes); }
  // Something ended the command before its outcome was known: never a success.
  void interrupted() { interrupted_ = true; }

  // The end as the journal records it.
  UpdateEndNote end() const {
    if (rebootFailure_) return {"reboot", *rebootFailure_, {}, 0};
    if (failed_) {
      if (counter_ == 0 && !rebootAnswered_)
        return {"reboot", "no answer to the reboot request, then " + reason_, switches_, resent_};
      return {"transfer", reason_, switches_, resent_};
    }
    if (interrupted_)
      return {!transferBegun_ ? "reboot" : transferOver_ ? "switch" : "transfer",
              "the command ended before its outcome was known", switches_, resent_};
    const auto failedSwitch = std::find_if(switches_.begin(), switches_.end(),
                                           [](const switchOutcome& o) { return o.r == switchOutcome::result::failed; });
    if (failedSwitch != switches_.end())
      return {"switch", "switch " + failedSwitch->ip + ", " + failedSwitch->step + ": " + failedSwitch->reason,
              switches_, resent_};
    return {"", "", switches_, resent_};
  }
  // The page's last message of the update.
  std::string finalMessage(const UpdateEndNote& end) const {
    if (rebootFailure_) return finalMsg(0, "reboot");
    return finalMsg(percent(), end.failedStep.empty() ? nullptr : end.failedStep.c_str(), switches_, resent_);
  }

 private:
  // An empty file has nothing left to send: it counts as complete.
  std::int64_t percent() const { return size_ ? static_cast<std::int64_t>(counter_ * 100 / size_) : 100; }

  std::uintmax_t size_;
  std::uintmax_t counter_ = 0;
  PageConn& conn_;
  FrmwReport& report_;
  bool rebootAnswered_ = false;
  std::optional<std::string> rebootFailure_;
  bool transferBegun_ = false;
  bool failed_ = false;
  bool transferOver_ = false;
  bool interrupted_ = false;
  std::string reason_;
  int resent_ = 0;
  std::vector<switchOutcome> switches_;
  std::string what_;
};

// The update's acts on the device, in order: the reboot request, the transfer, the switch work
// when the update crosses its version. What happened goes to `progress`.
awaitable<void> actOnDevice(updateProgress& progress, const std::string& image, const std::string& file,
                            const std::string& newVersion, PageConn& conn, Discovery& d,
                            const Discovery::CommandLock& held, FrmwPage& page, FrmwReport& report) {
  // Firmware 1.8 and newer in service mode answers at the service address.
  const std::string target =
      page.serviceOn && vercmp(page.deviceVersion, "1.8") >= 0 ? page.serviceIp : page.deviceIp;
  const std::string device = page.serial + " at " + page.deviceIp;
  report.step({device, "asking it to reboot into its boot loader",
               "the device possibly in its boot loader, waiting for an image; it starts its old firmware again when "
               "none comes"});
  const rebootOutcome rebooted = co_await reboot(target, page.deviceIp, page.deviceVersion, page.serviceIp, conn, report);
  progress.rebooted(rebooted);
  if (!rebooted.goOn) co_return;

  std::istringstream bytes(image, std::ios::binary);
  report.step({device, "", "its boot loader with part of the image: the device may not start until it gets a whole one"});
  progress.describe("sending the image " + file);
  const BlockAcked acked = [&progress](int n) { progress.blockAcked(n); };
  const TftpOutcome sent = co_await tftpPut(bytes, page.serviceIp, acked);
  progress.transferred(sent);
  if (!sent) co_return;
  // The device runs the new firmware now: the next update, "off" and the next switch direction
  // start from it.
  const std::string oldVersion = page.deviceVersion;
  page.deviceVersion = newVersion;
  d.noteVersion(held, page.serial, newVersion);
  switchTarget sw{page.deviceType, page.deviceIp, page.serviceIp, device};
  std::vector<switchOutcome> switches = co_await reconfigureSwitches(std::move(sw), oldVersion, newVersion, report);
  progress.switchesDone(std::move(switches));
}

}  // namespace

awaitable<void> Frmw::FrmwUpdate(const nlohmann::json& data, PageConn& conn, Discovery& d,
                                 const Discovery::CommandLock& held, FrmwPage& page, FrmwReport& report) {
  // Everything that can refuse the update is asked before anything goes to a device.
  auto refuse = [&](const char* step, const std::string& why) {
    logLine("Frmw Update: " + why + ", nothing sent to the device");
    conn.write(finalMsg(0, step));
  };
  // Only the device this page put in service mode, and only the one the page means.
  if (page.serial.empty() || !page.answered) {
    refuse("service", "this page has put no device in service mode");
    co_return;
  }
  if (const std::string* ip = textMember(data, "Ip"); ip && !ip->empty() && *ip != page.serviceIp) {
    refuse("service", "the page asks for " + *ip + ", but its device in service mode has " + page.serviceIp);
    co_return;
  }
  // Switched off, it may be updated at its own address still, unless another page holds it now.
  if (const auto holder = holderOf(page.serial); holder != 0 && holder != page.id) {
    refuse("service", "another page holds its device in service mode now");
    co_return;
  }
  // Only names of the last listing, and only the bytes checked now, which are the bytes sent.
  const std::string* fileText = textMember(data, "File");
  if (!fileText) {
    refuse("image", "no file chosen");
    co_return;
  }
  const std::string file = *fileText;
  auto listedAt = page.fsByFile.find(file);
  if (listedAt == page.fsByFile.end()) {
    refuse("image", file + " is not in the last firmware listing");
    co_return;
  }
  const listedImage listed = listedAt->second;
  const std::string* fileVer = textMember(data, "FileVer");
  if (!fileVer) {
    refuse("image", "no version given for " + file);
    co_return;
  }
  if (*fileVer != listed.version) {
    refuse("image", file + " carries version " + listed.version + ", not " + *fileVer);
    co_return;
  }
  if (!modelFits(listed.model, page.deviceType)) {
    refuse("image", file + " is an image of another model: " + listed.model);
    co_return;
  }
  // The image is read and checked on the pool.
  std::string err;
  std::optional<std::string> bytes = co_await offLoop([&file, &listed, &err] { return loadListedImage(file, listed, err); });
  if (!bytes) {
    refuse("image", err);
    co_return;
  }
  const std::string newVersion = listed.version;

  // From here on the device is acted on: the start is recorded first, and its end once, before
  // the page is told it.
  const UpdateStartNote start{frmwDeviceNote(d, page.serial, page.deviceIp, page.serviceIp, page.deviceVersion),
                              newVersion, file, sha256Hex(*bytes)};
  FrmwRecords* const records = records_;
  std::string id;
  if (records) id = co_await offLoop([records, &start] { return records->updateStarted(start); });

  updateProgress progress(bytes->size(), conn, report);
  std::exception_ptr thrown;
  try {
    co_await actOnDevice(progress, *bytes, file, newVersion, conn, d, held, page, report);
  } catch (...) {
    thrown = std::current_exception();
    progress.interrupted();
  }
  const UpdateEndNote end = progress.end();
  if (records) co_await offLoop([records, &id, &start, &end] { records->updateEnded(id, start, end); });
  conn.write(progress.finalMessage(end));  // after the switch work
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace kelva
