// "frmwUpdate": reboot the device into its boot loader, send the image by TFTP with progress
// messages to the page, then bring the switch in line with the new firmware.
#include <array>
#include <chrono>
#include <cstdint>

#include "discovery/protocol.h"
#include "frmw/catalogue.h"
#include "frmw/frmw.h"
#include "frmw/tftp.h"
#include "frmw/vercmp.h"
#include "platform/blocksock.h"
#include "platform/json.h"
#include "platform/log.h"

namespace kelva {

namespace {

using namespace std::chrono_literals;

constexpr int kRebootAttempts = 12;
constexpr auto kRebootWait = 2s;

std::string progressMsg(std::int64_t percent) { return pageMsg("FrmwUpdate", "Progress", percent); }

// The command's last message also carries "Final": true. Its percentage alone cannot tell it
// from a block's message (a first block's 0 and a reboot failure's 0 look alike). When the
// transfer failed it also names the step that failed, "Failed": "reboot" when the device never
// answered the reboot request and no block got through, else "transfer".
std::string finalProgressMsg(std::int64_t percent, const char* failedStep) {
  ojson j;
  j["Cmd"] = "FrmwUpdate";
  j["Progress"] = percent;
  j["Final"] = true;
  if (failedStep) j["Failed"] = failedStep;
  return dumpCompact(j);
}

// Asks the MCU at `target` to reboot into its boot loader, at most 12 times. False when the
// command has to end (the socket, a send or a deadline failed).
// `answered` tells whether the device answered.
bool reboot(const std::string& target, const std::string& deviceIp, const std::string& deviceVersion,
            const std::string& serviceIp, PageConn& conn, bool& answered) {
  answered = false;
  BlockingUdp sock;
  if (auto opened = sock.connect(target, kDevicePort); !opened) {
    logLine(opened.error);
    return false;
  }
  logLine("Frmw Update: " + deviceIp + " v" + deviceVersion);

  const std::string request = rebootRequest(serviceIp);
  std::array<char, 1024> buf;
  for (int attempt = 0; attempt < kRebootAttempts; ++attempt) {
    if (auto sent = sock.send(request.data(), request.size()); !sent) {
      logLine("reboot: Write: " + sent.error);
      return false;
    }
    const SockResult r = sock.receive(buf.data(), buf.size(), std::chrono::steady_clock::now() + kRebootWait);
    if (!r) {
      logLine("reboot: Read:  " + r.error);
      continue;
    }
    const std::string_view answer(buf.data(), r.n);
    if (isRebootAnswer(answer)) {
      // The answer's own line feed ends the entry.
      logLine("reboot answer: " + std::string(answer.substr(0, answer.size() - 1)));
      answered = true;
      return true;
    }
    logLine("reboot: bad answer");
  }
  logLine("Reboot fail, try to start tftp transfer");
  conn.write(progressMsg(0));
  return true;
}

// What the page is told of a transfer: the percentage reached after every acknowledged block,
// and once more when the command ends, in whatever way.
class progressReport {
 public:
  progressReport(std::uintmax_t size, PageConn& conn, bool rebootAnswered)
      : size_(size), conn_(conn), rebootAnswered_(rebootAnswered) {}
  ~progressReport() { sendPercent(true); }
  progressReport(const progressReport&) = delete;
  progressReport& operator=(const progressReport&) = delete;

  void blockAcked(int bytes) {
    counter_ += static_cast<std::uintmax_t>(bytes);
    sendPercent();
  }
  void failed() {
    failed_ = true;
    conn_.write(progressMsg(0));
  }

 private:
  // An empty file has nothing left to send: it counts as complete.
  void sendPercent(bool final = false) {
    const std::int64_t percent = size_ ? static_cast<std::int64_t>(counter_ * 100 / size_) : 100;
    if (!final) {
      conn_.write(progressMsg(percent));
      return;
    }
    const char* step = nullptr;
    if (failed_) step = counter_ == 0 && !rebootAnswered_ ? "reboot" : "transfer";
    conn_.write(finalProgressMsg(percent, step));
  }

  std::uintmax_t size_;
  std::uintmax_t counter_ = 0;
  PageConn& conn_;
  bool rebootAnswered_;
  bool failed_ = false;
};

}  // namespace

void Frmw::frmwUpdate(const nlohmann::json& data, PageConn& conn) {
  // Firmware 1.8 and newer in service mode answers at the service address.
  const std::string& target = serviceOn && vercmp(deviceVersion, "1.8") >= 0 ? serviceIp : deviceIp;
  bool rebootAnswered = false;
  if (!reboot(target, deviceIp, deviceVersion, serviceIp, conn, rebootAnswered)) return;

  // Only names of the last listing can be opened, and only through their source.
  const std::string* file = textMember(data, "File");
  if (!file) {
    logLine("Frmw Update: no file chosen");
    return;
  }
  auto src = fsByFile.find(*file);
  if (src == fsByFile.end()) {
    logLine("Frmw Update: " + *file + " is not in the last firmware listing");
    return;
  }
  const std::string* fileVer = textMember(data, "FileVer");
  if (!fileVer) {
    logLine("Frmw Update: no version given for " + *file);
    return;
  }
  const std::string newVersion = *fileVer;
  std::uintmax_t size = 0;
  std::string err;
  if (!frmwFileSize(src->second, *file, size, err)) {
    logLine(err);
    return;
  }
  std::unique_ptr<std::istream> image = openFrmwFile(src->second, *file, err);
  if (!image) {
    logLine(err);
    return;
  }

  {
    progressReport report(size, conn, rebootAnswered);
    if (!tftpPut(*image, serviceIp, [&](int bytes) { report.blockAcked(bytes); })) {
      report.failed();
    } else {
      const std::string oldVersion = deviceVersion;
      deviceVersion = newVersion;
      reconfigureSwitches(oldVersion, newVersion);
    }
  }  // the last message goes out here, after the switch work; then the file closes
  image.reset();
}

}  // namespace kelva
