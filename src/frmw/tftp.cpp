#include "frmw/tftp.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <thread>

#include "frmw/resend.h"
#include "platform/blocksock.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace kelva {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kBlock = 512;
constexpr auto kPauseBeforeRequest = 500ms;
constexpr auto kRequestWait = 2s;
constexpr int kRequestAttempts = 3;

// Opcode 2, "firmware", 0, "octet", 0.
const std::string kWriteRequest("\0\x02" "firmware\0" "octet\0", 17);

enum class kind { ack, error, other };

// A datagram is told apart by its first two bytes only, whatever its length.
kind classify(const unsigned char* b, size_t n) {
  if (n < 2 || b[0] != 0) return kind::other;
  if (b[1] == 4) return kind::ack;
  if (b[1] == 5) return kind::error;
  return kind::other;
}

// The 16-bit big-endian number at `at`; bytes the datagram does not hold count as 0.
std::uint16_t number(const unsigned char* b, size_t n, size_t at) {
  unsigned hi = at < n ? b[at] : 0, lo = at + 1 < n ? b[at + 1] : 0;
  return static_cast<std::uint16_t>(hi << 8 | lo);
}

// "TFTP Error <code>: <message>", the message ending at its zero byte (or the datagram's end).
std::string errorLine(const unsigned char* b, size_t n) {
  std::string text;
  for (size_t i = 4; i < n && b[i] != 0; ++i) text.push_back(static_cast<char>(b[i]));
  return "TFTP Error " + std::to_string(number(b, n, 2)) + ": " + text;
}

// Up to `max` bytes from the image; fewer only at its end.
size_t readPiece(std::istream& image, unsigned char* out, size_t max, bool& failed) {
  image.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(max));
  failed = image.bad();
  return static_cast<size_t>(image.gcount());
}

// "Frmw Update: Success", and how many blocks went out again when any did.
std::string successLine(int resent) {
  if (resent == 0) return "Frmw Update: Success";
  return "Frmw Update: Success (" + std::to_string(resent) + (resent == 1 ? " block" : " blocks") + " sent again)";
}

}  // namespace

TftpOutcome tftpPut(std::istream& image, const std::string& deviceIp, const BlockAcked& progress) {
  return tftpPutPort(image, deviceIp, kTftpPort, progress, tftpResendOn(settings()));
}

TftpOutcome tftpPutPort(std::istream& image, const std::string& deviceIp, unsigned short port,
                        const BlockAcked& progress, bool resend) {
  BlockResend timing(resend);
  const auto failed = [&] { return TftpOutcome{false, timing.resent()}; };
  BlockingUdp sock;
  if (auto opened = sock.connect(deviceIp, port); !opened) {
    logLine("tftpPut: Dial: " + opened.error);
    return failed();
  }

  std::array<unsigned char, 1024> buf;

  // The write request: three attempts; without an acknowledgement the data goes out all the same.
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    std::this_thread::sleep_for(kPauseBeforeRequest);
    if (auto sent = sock.send(kWriteRequest.data(), kWriteRequest.size()); !sent) {
      logLine("tftpPut: Write: " + sent.error);
      return failed();
    }
    const SockResult r = sock.receive(buf.data(), buf.size(), steady::now() + kRequestWait);
    if (!r) {
      logLine("tftpPut: Read:  " + r.error);
      continue;
    }
    const kind k = classify(buf.data(), r.n);
    if (k == kind::ack) break;
    if (k == kind::error) {
      logLine(errorLine(buf.data(), r.n));
      return failed();
    }
  }

  // The data blocks, one at a time: each acknowledged within 5 s of its first sending, and sent
  // again meanwhile as `timing` says.
  std::uint16_t lastAck = 0, lastSent = 0;
  std::array<unsigned char, 4 + kBlock> packet;
  while (true) {
    bool readFailed = false;
    const size_t len = readPiece(image, packet.data() + 4, kBlock, readFailed);
    if (readFailed) {
      logLine("tftpPut: reading the image failed");
      return failed();
    }
    const std::uint16_t block = static_cast<std::uint16_t>(lastSent + 1);
    packet[0] = 0;
    packet[1] = 3;
    packet[2] = static_cast<unsigned char>(block >> 8);
    packet[3] = static_cast<unsigned char>(block & 0xFF);
    if (auto sent = sock.send(packet.data(), 4 + len); !sent) {
      logLine(sent.error);
      return failed();
    }
    lastSent = block;
    timing.sent(steady::now());
    while (lastAck != block) {
      const SockResult r = sock.receive(buf.data(), buf.size(), timing.wakeAt());
      if (r.kind == SockResult::timedOut) {
        const BlockResend::step next = timing.expired(steady::now());
        if (next == BlockResend::step::wait) continue;
        if (next == BlockResend::step::resend) {
          if (auto again = sock.send(packet.data(), 4 + len); !again) {
            logLine(again.error);
            return failed();
          }
          continue;
        }
      }
      if (!r) {
        logLine(r.error);
        return failed();
      }
      switch (classify(buf.data(), r.n)) {
        case kind::ack:
          lastAck = number(buf.data(), r.n, 2);  // late and repeated ones are passed over
          break;
        case kind::error:
          logLine(errorLine(buf.data(), r.n));
          return failed();
        case kind::other:
          break;
      }
    }
    timing.acknowledged(steady::now());
    progress(static_cast<int>(len));
    if (len < kBlock) {
      logLine(successLine(timing.resent()));
      return {true, timing.resent()};
    }
  }
}

}  // namespace kelva
