#pragma once
// The TFTP client that puts one image on a device's boot loader: a single write request
// ("firmware", octet, no options), 512-byte blocks. Unlike general clients it keeps talking to
// port 69 for the whole transfer and never sends anything twice.
#include <functional>
#include <istream>
#include <string>

namespace kelva {

inline constexpr unsigned short kTftpPort = 69;

// Told the byte count of every acknowledged block. The transfer goes on only when it has
// returned, so the transfer never runs ahead of what the page has been told.
using BlockAcked = std::function<void(int)>;

// Sends `image` (read from where it stands, in pieces of at most 512 bytes) to deviceIp:69.
// Returns true when every block was acknowledged. Everything else it has to say goes to the log.
bool tftpPut(std::istream& image, const std::string& deviceIp, const BlockAcked& progress);

// The same against another port (tests use unprivileged ports on loopback).
bool tftpPutPort(std::istream& image, const std::string& deviceIp, unsigned short port, const BlockAcked& progress);

}  // namespace kelva
