// "frmwUpdate": reboot the device into its boot loader, send the image by TFTP with progress
// messages to the page, then bring the switch in line with the new firmware.
#include <array>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <thread>

#include "discovery/protocol.h"
#include "frmw/catalogue.h"
#include "frmw/frmw.h"
#include "frmw/tftp.h"
#include "frmw/vercmp.h"
#include "platform/chan.h"
#include "platform/deadline.h"
#include "platform/json.h"
#include "platform/log.h"

namespace kelva {

namespace {

using udp = asio::ip::udp;
using namespace std::chrono_literals;

constexpr int kRebootAttempts = 12;
constexpr auto kRebootWait = 2s;

// Put on the progress queue by the command, never by the transfer: "tell the page 0". Going
// through the progress task keeps it behind the messages of the blocks already acknowledged.
constexpr int kReportFailure = -1;

std::string progressMsg(std::int64_t percent) { return pageMsg("FrmwUpdate", "Progress", percent); }

// The text member `key` of `data`, or null.
const std::string* textMember(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Asks the MCU at `target` to reboot into its boot loader, at most 12 times. False when the
// command has to end (the socket, a send or a deadline failed).
bool reboot(const std::string& target, const std::string& deviceIp, const std::string& deviceVersion,
            const std::string& serviceIp, PageConn& conn) {
  asio::io_context ctx;  // private: only this socket's reads run on it
  udp::socket sock(ctx);
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address_v4(target, ec);
  if (!ec) sock.open(udp::v4(), ec);
  if (!ec) sock.connect(udp::endpoint(addr, kDevicePort), ec);
  if (ec) {
    logLine(ec.message());
    return false;
  }
  logLine("Frmw Update: " + deviceIp + " v" + deviceVersion);

  const std::string request = rebootRequest(serviceIp);
  std::array<char, 1024> buf;
  for (int attempt = 0; attempt < kRebootAttempts; ++attempt) {
    sock.send(asio::buffer(request), 0, ec);
    if (ec) {
      logLine("reboot: Write: " + ec.message());
      return false;
    }
    const size_t n = withDeadline(sock, std::chrono::steady_clock::now() + kRebootWait, ec,
                                  [&](auto handler) { sock.async_receive(asio::buffer(buf), handler); });
    if (ec) {
      logLine("reboot: Read:  " + ec.message());
      continue;
    }
    const std::string_view answer(buf.data(), n);
    if (isRebootAnswer(answer)) {
      // The answer's own line feed ends the entry.
      logLine("reboot answer: " + std::string(answer.substr(0, answer.size() - 1)));
      return true;
    }
    logLine("reboot: bad answer");
  }
  logLine("Reboot fail, try to start tftp transfer");
  conn.write(progressMsg(0));
  return true;
}

// The progress task: one message per acknowledged block with the percentage reached, and one
// more when the queue is closed. Joined before the command ends.
class progressTask {
 public:
  progressTask(Chan<int>& queue, std::uintmax_t size, PageConn& conn)
      : queue_(queue), thread_([this, size, &conn] { run(size, conn); }) {}
  ~progressTask() {
    queue_.close();
    thread_.join();
  }
  progressTask(const progressTask&) = delete;
  progressTask& operator=(const progressTask&) = delete;

 private:
  void run(std::uintmax_t size, PageConn& conn) {
    std::uintmax_t counter = 0;
    while (true) {
      std::optional<int> n = queue_.recv();
      if (n && *n == kReportFailure) {
        conn.write(progressMsg(0));
        continue;
      }
      if (n) counter += static_cast<std::uintmax_t>(*n);
      // An empty file has nothing left to send: it counts as complete.
      conn.write(progressMsg(size ? static_cast<std::int64_t>(counter * 100 / size) : 100));
      if (!n) return;
    }
  }

  Chan<int>& queue_;
  std::thread thread_;
};

}  // namespace

void Frmw::frmwUpdate(const nlohmann::json& data, PageConn& conn, Discovery&) {
  // Firmware 1.8 and newer in service mode answers at the service address.
  const std::string& target = serviceOn && vercmp(deviceVersion, "1.8") >= 0 ? serviceIp : deviceIp;
  if (!reboot(target, deviceIp, deviceVersion, serviceIp, conn)) return;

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

  Chan<int> progress;
  {
    progressTask task(progress, size, conn);
    if (!tftpPut(*image, serviceIp, progress)) {
      progress.send(kReportFailure);
    } else {
      const std::string oldVersion = deviceVersion;
      deviceVersion = newVersion;
      reconfigureSwitches(oldVersion, newVersion);
    }
  }  // the queue is closed, the last message sent and the task joined here; then the file closes
  image.reset();
}

}  // namespace kelva
