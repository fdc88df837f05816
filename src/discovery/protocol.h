#pragma once
// The device control protocol: every request's bytes and the reading of every answer.
// Pure functions: bytes in, values out.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/discovery.h"
#include "platform/json.h"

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

// Answers are read into a buffer of this size; a longer datagram is not an answer.
inline constexpr std::size_t kAnswerMax = 1024;

// The version answer: the third "_"-separated piece (empty pieces kept), or nothing when there
// are fewer than three pieces. "X_Y_1.10.16" gives "1.10.16".
std::optional<std::string> parseVersionAnswer(std::string_view datagram);

// The version the version table holds for a source address text ("" when none).
using versionLookup = std::function<std::string(const std::string& srcIp)>;

// A device record answer, split at every "#" and "@" with empty pieces dropped:
//  - six or more fields and an "@" anywhere: the text form (dotted address and mask, MAC list
//    separated by ";");
//  - six or more fields and no "@": the raw form (address, mask and each MAC as raw bytes);
//  - fewer than six fields: the short form, a bare serial with an optional trailing 0x00; the
//    record takes its address from `srcIp` (four bytes) and its version from `versionOf`,
//    which is called for this form only.
// Raw bytes 0x23 ("#") and 0x40 ("@") in an address, mask or MAC cut a raw answer apart or turn
// it into the text form. So where the split gives no usable record (a raw-form address or mask
// that is not four bytes, a text-form address that does not parse) or only the short form of an
// answer holding separators, the answer is read by position (parseRawByPosition) and that record
// is taken when it fits.
// A short answer that holds no field at all, or whose serial comes out empty, gives nothing.
// Otherwise a short answer that holds separators gives its first field as the serial.
std::optional<dev> parseDeviceRecord(std::string_view datagram, const std::string& srcIp, const versionLookup& versionOf);

// A raw answer read by position: serial and version each up to their "#", four address bytes,
// "#", four mask bytes, "#", host name up to its "#", one identify byte, then "#" and six bytes
// for each MAC, ending exactly with the datagram. Nothing when the answer does not fit so, or
// the serial is empty.
std::optional<dev> parseRawByPosition(std::string_view datagram);

// A link-layer address (6, 8 or 20 bytes) in colon ("00:1a:..."), hyphen ("00-1a-...") or dot
// ("001a.2b3c.4d5e") notation, hexadecimal digits in either case; nothing when it does not parse.
std::optional<std::string> parseMac(std::string_view text);

// The text of an address field: dotted decimal for four bytes; for sixteen bytes the IPv6 text
// (lower case, the longest run of two or more zero groups shortened to "::"), or dotted decimal
// when they hold an IPv4-mapped address; "" for none. Nothing for any other length.
std::optional<std::string> ipText(std::string_view bytes);

// A record's JSON form, as the page gets it in "discoveryAdd": {"Serial", "Ip", "Mask", "Version",
// "Hostname", "Identify", "Macs"}. "Mask" and each MAC are base64 (null when empty), "Macs" is
// always an array, and texts that are not valid UTF-8 go out as U+FFFD. Nothing when the address
// cannot be written (see ipText).
std::optional<ojson> devRecord(const dev& d);

}  // namespace kelva
