#pragma once
// The device control protocol: every request's bytes and the reading of every answer.
// Pure functions: bytes in, values out.
#include <string>
#include <string_view>

namespace kelva {

inline constexpr unsigned short kDevicePort = 5055;
inline constexpr const char* kGroupAddress = "239.192.0.94";

std::string versionQuery();      // "MCU_version", 11 bytes, no terminator
std::string serialQuery();       // "MCU_getserial", 13 bytes, no terminator
std::string discoveryRequest();  // ten 0x00, "MCU_discovery": 23 bytes

// serial, "MCU_", name, 0x00, then `args` as given.
std::string addressedCommand(std::string_view serial, std::string_view name, std::string_view args = {});
// changeip: args "ip mask\0"
std::string changeIpCommand(std::string_view serial, std::string_view ip, std::string_view mask);
// identify: args "on\0" or "\0"
std::string identifyCommand(std::string_view serial, std::string_view on);
// serial (U+FFFD restored to 0xFF), "MCU_service", 0x00, address or "off", 0x00
std::string serviceCommand(std::string_view serial, std::string_view arg);
// "MCU_reboot", service address text, 0x00
std::string rebootRequest(std::string_view serviceIp);
// Exactly "Rebooting...\n".
bool isRebootAnswer(std::string_view datagram);

// Every U+FFFD (EF BF BD) replaced by one byte 0xFF: undoes what JSON did to an unset serial.
std::string restoreUnsetBytes(std::string_view text);

}  // namespace kelva
