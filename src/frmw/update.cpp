// "frmwUpdate": reboot the device into its boot loader, send the image by TFTP with progress
// messages to the page, then bring the switch in line with the new firmware.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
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

// What the page is told of a transfer: the percentage reached after every acknowledged block,
// and once more when the command ends, in whatever way; `ended` records the end first.
class progressReport {
 public:
  progressReport(std::uintmax_t size, PageConn& conn, FrmwReport& report, bool rebootAnswered,
                 std::function<void(const UpdateEndNote&)> ended)
      : size_(size), conn_(conn), report_(report), rebootAnswered_(rebootAnswered), ended_(std::move(ended)) {}
  ~progressReport() {
    unwinding_ = std::uncaught_exceptions() > 0;
    sendPercent(true);
  }
  progressReport(const progressReport&) = delete;
  progressReport& operator=(const progressReport&) = delete;

  void blockAcked(int bytes) {
    counter_ += static_cast<std::uintmax_t>(bytes);
    sendPercent();
    report_.stepText(what_ + " (" + std::to_string(size_ ? counter_ * 100 / size_ : 100) + " %)");
  }
  // The transfer's step, in words, for the step note.
  void describe(std::string what) {
    what_ = std::move(what);
    report_.stepText(what_ + " (0 %)");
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

 private:
  // An empty file has nothing left to send: it counts as complete.
  void sendPercent(bool final = false) {
    const std::int64_t percent = size_ ? static_cast<std::int64_t>(counter_ * 100 / size_) : 100;
    if (!final) {
      conn_.write(toPage::frmwProgress(percent));
      return;
    }
    const char* step = nullptr;
    std::string reason = reason_;
    const auto failedSwitch = std::find_if(switches_.begin(), switches_.end(),
                                           [](const switchOutcome& o) { return o.r == switchOutcome::result::failed; });
    if (failed_) {
      step = counter_ == 0 && !rebootAnswered_ ? "reboot" : "transfer";
      if (counter_ == 0 && !rebootAnswered_) reason = "no answer to the reboot request, then " + reason_;
    } else if (unwinding_) {
      // Something ended the command before its outcome was known: never a success.
      step = transferOver_ ? "switch" : "transfer";
      reason = "the command ended before its outcome was known";
    } else if (failedSwitch != switches_.end()) {
      step = "switch";
      reason = "switch " + failedSwitch->ip + ", " + failedSwitch->step + ": " + failedSwitch->reason;
    }
    ended_({step ? step : "", reason, switches_, resent_});
    conn_.write(finalMsg(percent, step, switches_, resent_));
  }

  std::uintmax_t size_;
  std::uintmax_t counter_ = 0;
  PageConn& conn_;
  FrmwReport& report_;
  bool rebootAnswered_;
  bool failed_ = false;
  bool transferOver_ = false;
  bool unwinding_ = false;
  std::string reason_;
  int resent_ = 0;
  std::vector<switchOutcome> switches_;
  std::string what_;
  std::function<void(const UpdateEndNote&)> ended_;
};

}  // namespace

void Frmw::frmwUpdate(const nlohmann::json& data, PageConn& conn, Discovery& d, const Discovery::CommandLock& held,
                      FrmwPage& page, FrmwReport& report) {
  // Everything that can refuse the update is asked before anything goes to a device.
  auto refuse = [&](const char* step, const std::string& why) {
    logLine("Frmw Update: " + why + ", nothing sent to the device");
    conn.write(finalMsg(0, step));
  };
  // Only the device this page put in service mode, and only the one the page means.
  if (page.serial.empty() || !page.answered) return refuse("service", "this page has put no device in service mode");
  if (const std::string* ip = textMember(data, "Ip"); ip && !ip->empty() && *ip != page.serviceIp)
    return refuse("service", "the page asks for " + *ip + ", but its device in service mode has " + page.serviceIp);
  // Switched off, it may be updated at its own address still, unless another page holds it now.
  if (const auto holder = holderOf(page.serial); holder != 0 && holder != page.id)
    return refuse("service", "another page holds its device in service mode now");
  // Only names of the last listing, and only the bytes checked now, which are the bytes sent.
  const std::string* file = textMember(data, "File");
  if (!file) return refuse("image", "no file chosen");
  auto listed = page.fsByFile.find(*file);
  if (listed == page.fsByFile.end()) return refuse("image", *file + " is not in the last firmware listing");
  const std::string* fileVer = textMember(data, "FileVer");
  if (!fileVer) return refuse("image", "no version given for " + *file);
  if (*fileVer != listed->second.version)
    return refuse("image", *file + " carries version " + listed->second.version + ", not " + *fileVer);
  if (!modelFits(listed->second.model, page.deviceType))
    return refuse("image", *file + " is an image of another model: " + listed->second.model);
  std::string err;
  std::optional<std::string> bytes = loadListedImage(*file, listed->second, err);
  if (!bytes) return refuse("image", err);
  const std::string newVersion = listed->second.version;

  // From here on the device is acted on: the start is recorded first, and every end after it.
  const UpdateStartNote start{frmwDeviceNote(d, page.serial, page.deviceIp, page.serviceIp, page.deviceVersion),
                              newVersion, *file, sha256Hex(*bytes)};
  const std::string id = records_ ? records_->updateStarted(start) : std::string();
  bool endRecorded = false;
  auto ended = [this, &id, &start, &endRecorded](const UpdateEndNote& n) {
    endRecorded = true;
    if (records_) records_->updateEnded(id, start, n);
  };
  // Something that ends the command before the transfer began still ends the update's record.
  struct endGuard {
    const std::function<void()> atEnd;
    ~endGuard() { atEnd(); }
  } guard{[&] {
    if (!endRecorded) ended({"reboot", "the command ended before its outcome was known", {}, 0});
  }};

  // Firmware 1.8 and newer in service mode answers at the service address.
  const std::string& target =
      page.serviceOn && vercmp(page.deviceVersion, "1.8") >= 0 ? page.serviceIp : page.deviceIp;
  const std::string device = page.serial + " at " + page.deviceIp;
  report.step({device, "asking it to reboot into its boot loader",
               "the device possibly in its boot loader, waiting for an image; it starts its old firmware again when "
               "none comes"});
  // The request and its answers run on the loop.
  const rebootOutcome rebooted = waitForLoop(reboot(target, page.deviceIp, page.deviceVersion, page.serviceIp, conn, report));
  const bool rebootAnswered = rebooted.answered;
  if (!rebooted.goOn) {
    ended({"reboot", rebooted.why, {}, 0});
    conn.write(finalMsg(0, "reboot"));
    return;
  }

  std::istringstream image(std::move(*bytes), std::ios::binary);
  progressReport progress(image.str().size(), conn, report, rebootAnswered, ended);
  report.step({device, "", "its boot loader with part of the image: the device may not start until it gets a whole one"});
  progress.describe("sending the image " + *file);
  // The transfer runs on the loop, and so does its progress.
  const TftpOutcome sent = waitForLoop(tftpPut(image, page.serviceIp, [&progress](int n) { progress.blockAcked(n); }));
  progress.transferred(sent);
  if (!sent) return;
  // The device runs the new firmware now: the next update, "off" and the next switch direction
  // start from it.
  const std::string oldVersion = page.deviceVersion;
  page.deviceVersion = newVersion;
  d.noteVersion(held, page.serial, newVersion);
  progress.switchesDone(waitForLoop(reconfigureSwitches({page.deviceType, page.deviceIp, page.serviceIp, device}, oldVersion, newVersion, report)));
}  // the last message goes out here, after the switch work

}  // namespace kelva
