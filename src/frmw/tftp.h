#pragma once
// The TFTP client that puts one image on a device's boot loader: a single write request
// ("firmware", octet, no options), 512-byte blocks. Unlike general clients it keeps talking to
// port 69 for the whole transfer and never sends anything twice.
#include <istream>
#include <string>

#include "platform/chan.h"

namespace kelva {

inline constexpr unsigned short kTftpPort = 69;

// Sends `image` (read from where it stands, in pieces of at most 512 bytes) to deviceIp:69.
// Hands the byte count of every acknowledged block to `progress` and waits until it is taken.
// Returns true when every block was acknowledged. Everything else it has to say goes to the log.
bool tftpPut(std::istream& image, const std::string& deviceIp, Chan<int>& progress);

// The same against another port (tests use unprivileged ports on loopback).
bool tftpPutPort(std::istream& image, const std::string& deviceIp, unsigned short port, Chan<int>& progress);

}  // namespace kelva
