#pragma once
// The TFTP client that puts one image on a device's boot loader: a single write request
// ("firmware", octet, no options), 512-byte blocks. Unlike general clients it keeps talking to
// port 69 for the whole transfer. The block in flight is sent again, same number and bytes, when
// its acknowledgement has not come within the retransmission time (frmw/resend.h); never
// because an acknowledgement came twice. Setting tftpResend "off" sends each block once.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <istream>
#include <string>

namespace kelva {

inline constexpr unsigned short kTftpPort = 69;

// Told the byte count of every acknowledged block, on the loop. The transfer goes on only when it
// has returned, so the transfer never runs ahead of what the page has been told; it must not wait.
using BlockAcked = std::function<void(int)>;

// How a transfer ended.
struct TftpOutcome {
  bool ok = false;  // every block acknowledged
  int resent = 0;   // data blocks sent again (a block sent three times counts two)
  std::string reason;  // failed: why, as the log says it
  explicit operator bool() const { return ok; }
};

// Loop: sends `image` (read from where it stands, in pieces of at most 512 bytes) to deviceIp:69,
// sending blocks again as the setting tftpResend says. Everything else it has to say goes to
// the log. `image` must outlive the transfer.
boost::asio::awaitable<TftpOutcome> tftpPut(std::istream& image, std::string deviceIp, BlockAcked progress);

// The same against another port, with resends on or off (tests use unprivileged ports on
// loopback).
boost::asio::awaitable<TftpOutcome> tftpPutPort(std::istream& image, std::string deviceIp, unsigned short port,
                                                BlockAcked progress, bool resend);

}  // namespace kelva
