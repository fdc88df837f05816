#pragma once
// The scan's passes (module-internal). A pass runs on the I/O loop: one group socket per
// destination, no thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "discovery/discovery.h"

namespace kelva {

// An answer handler, on the I/O loop: the datagram, its length, the sender's address text and
// the selected address. It calls `next` once the next answer may be read: at once, or once the
// record it made has been taken.
using parsePacketFun = std::function<void(const char* buf, std::size_t n, const std::string& srcIp,
                                          const std::shared_ptr<const ifaceAddress>& sel, std::function<void()> next)>;

// One pass, started on the I/O loop: `command` to the broadcast address of the selected network
// and to each manual address inside it (and, for the serial query, the discovery request to the
// group), every answer to `handler`. `done` runs on the loop when every destination has been
// quiet for 2 seconds, or at `end` at the latest; it is told whether `end` stopped a destination
// that was still answering.
void scan(const std::shared_ptr<const ifaceAddress>& sel, const std::map<std::string, bool>& manualIPs,
          const std::string& command, parsePacketFun handler, std::chrono::steady_clock::time_point end,
          std::function<void(bool cut)> done);

// The longest a scan lasts, however many answers keep coming.
inline constexpr auto kScanLimit = std::chrono::seconds(30);

// The handlers of the two passes.
parsePacketFun versionAnswerHandler(std::shared_ptr<safeVerByIp> verByIp);
parsePacketFun deviceRecordHandler(std::shared_ptr<safeVerByIp> verByIp, std::shared_ptr<Chan<dev>> queue);

}  // namespace kelva
