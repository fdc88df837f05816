/*
 * Builds the request datagrams by plain concatenation. Commands for one device go through
 * addressedCommand, which ends the command name with a zero byte; each wrapper ends its own
 * arguments with another before passing them on.
 */
#include "discovery/protocol.h"

namespace kelva {

std::string versionQuery() { return "MCU_version"; }
std::string serialQuery() { return "MCU_getserial"; }
// The count constructor is needed: a C string that began with zero bytes would convert to an empty
// string.
std::string discoveryRequest() { return std::string(10, '\0') + "MCU_discovery"; }

std::string addressedCommand(std::string_view serial, std::string_view name, std::string_view args) {
  std::string d;
  // The 5 is "MCU_" plus the zero byte.
  d.reserve(serial.size() + 5 + name.size() + args.size());
  d.append(serial).append("MCU_").append(name).push_back('\0');
  d.append(args);
  return d;
}

std::string changeIpCommand(std::string_view serial, std::string_view ip, std::string_view mask) {
  std::string args;
  args.append(ip).append(" ").append(mask).push_back('\0');
  return addressedCommand(serial, "changeip", args);
}

std::string identifyCommand(std::string_view serial, std::string_view on) {
  std::string args(on);
  args.push_back('\0');
  return addressedCommand(serial, "identify", args);
}

std::string serviceCommand(std::string_view serial, std::string_view arg) {
  std::string args(arg);
  args.push_back('\0');
  return addressedCommand(restoreUnsetBytes(serial), "service", args);
}

std::string rebootRequest(std::string_view serviceIp) {
  std::string d = "MCU_reboot";
  d.append(serviceIp).push_back('\0');
  return d;
}

bool isRebootAnswer(std::string_view datagram) { return datagram == "Rebooting...\n"; }

std::string restoreUnsetBytes(std::string_view text) {
  static constexpr std::string_view fffd = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Near the end substr gives fewer than three bytes, so a cut-off sequence is copied unchanged.
    // Two U+FFFD, six bytes, become FF FF.
    if (text.substr(i, 3) == fffd) {
      out.push_back('\xFF');
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

}  // namespace kelva
