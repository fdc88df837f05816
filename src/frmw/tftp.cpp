#include "frmw/tftp.h"

#include <boost/asio/ip/udp.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "frmw/datagram.h"
#include "frmw/resend.h"
#include "platform/co.h"
#include "platform/log.h"
#include "platform/settings.h"

namespace kelva {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using asio::ip::udp;
using boost::system::error_code;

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

constexpr size_t kAnswerMax = 1024;

}  // namespace

awaitable<TftpOutcome> tftpPut(std::istream& image, std::string deviceIp, BlockAcked progress) {
  const std::string ip = std::move(deviceIp);
  const BlockAcked acked = std::move(progress);
  auto put = tftpPutPort(image, ip, kTftpPort, acked, tftpResendOn(settings()));
  co_return co_await std::move(put);
}

awaitable<TftpOutcome> tftpPutPort(std::istream& image, std::string deviceIp, unsigned short port, BlockAcked progress,
                                   bool resend) {
  const std::string ip = std::move(deviceIp);
  const BlockAcked acked = std::move(progress);
  BlockResend timing(resend);
  // The failure, logged and kept as the outcome's reason.
  const auto failed = [&timing](const std::string& why) {
    logLine(why);
    return TftpOutcome{false, timing.resent(), why};
  };
  udp::socket sock(co_await asio::this_coro::executor);
  if (const error_code ec = openConnected(sock, ip, port); ec) co_return failed("tftpPut: Dial: " + ec.message());
  std::vector<unsigned char> buf = datagramBuffer();

  // The write request: three attempts; without an acknowledgement the data goes out all the same.
  const auto* request = reinterpret_cast<const unsigned char*>(kWriteRequest.data());
  for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
    co_await sleepFor(kPauseBeforeRequest);
    if (const error_code sent = co_await sendDatagram(sock, request, kWriteRequest.size()); sent) {
      co_return failed("tftpPut: Write: " + sent.message());
    }
    const received r = co_await receiveUntil(sock, buf, kAnswerMax, steady::now() + kRequestWait);
    if (r.ec) {
      logLine("tftpPut: Read:  " + r.ec.message());
      continue;
    }
    const kind k = classify(buf.data(), r.n);
    if (k == kind::ack) break;
    if (k == kind::error) co_return failed(errorLine(buf.data(), r.n));
  }

  // The data blocks, one at a time: each acknowledged within 5 s of its first sending, and sent
  // again meanwhile as `timing` says.
  std::uint16_t lastAck = 0, lastSent = 0;
  std::array<unsigned char, 4 + kBlock> packet;
  while (true) {
    bool readFailed = false;
    const size_t len = readPiece(image, packet.data() + 4, kBlock, readFailed);
    if (readFailed) {
      co_return failed("tftpPut: reading the image failed");
    }
    const std::uint16_t block = static_cast<std::uint16_t>(lastSent + 1);
    packet[0] = 0;
    packet[1] = 3;
    packet[2] = static_cast<unsigned char>(block >> 8);
    packet[3] = static_cast<unsigned char>(block & 0xFF);
    if (const error_code sent = co_await sendDatagram(sock, packet.data(), 4 + len); sent) co_return failed(sent.message());
    lastSent = block;
    timing.sent(steady::now());
    while (lastAck != block) {
      const received r = co_await receiveUntil(sock, buf, kAnswerMax, timing.wakeAt());
      if (r.ec == asio::error::timed_out) {
        const BlockResend::step next = timing.expired(steady::now());
        if (next == BlockResend::step::wait) continue;
        if (next == BlockResend::step::resend) {
          if (const error_code again = co_await sendDatagram(sock, packet.data(), 4 + len); again)
            co_return failed(again.message());
          continue;
        }
      }
      if (r.ec) co_return failed(r.ec.message());
      switch (classify(buf.data(), r.n)) {
        case kind::ack:
          lastAck = number(buf.data(), r.n, 2);  // late and repeated ones are passed over
          break;
        case kind::error:
          co_return failed(errorLine(buf.data(), r.n));
        case kind::other:
          break;
      }
    }
    timing.acknowledged(steady::now());
    acked(static_cast<int>(len));
    if (len < kBlock) {
      logLine(successLine(timing.resent()));
      co_return TftpOutcome{true, timing.resent(), ""};
    }
  }
}

}  // namespace kelva
