#pragma once
// The scan's passes and query tasks (module-internal).
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "discovery/discovery.h"

namespace kelva {

// An answer handler: the receive buffer, the bytes received, the sender's address text and the
// selected address. True stops listening at that destination.
using parsePacketFun =
    std::function<bool(const char* buf, std::size_t n, const std::string& srcIp, const std::shared_ptr<const ifaceAddress>& sel)>;

// One pass: `command` to the broadcast address of the selected network and to each manual
// address inside it (and, for the serial query, the discovery request to the group), every
// answer to `handler`; returns when every destination has been quiet for 2 seconds, or at
// `end` at the latest. True when `end` stopped a destination that was still answering.
bool scan(const std::shared_ptr<const ifaceAddress>& sel, std::map<std::string, bool> manualIPs, const std::string& command,
          const parsePacketFun& handler, std::chrono::steady_clock::time_point end);

// The longest a scan lasts, however many answers keep coming.
inline constexpr auto kScanLimit = std::chrono::seconds(30);

// The handlers of the two passes.
parsePacketFun versionAnswerHandler(std::shared_ptr<safeVerByIp> verByIp);
parsePacketFun deviceRecordHandler(std::shared_ptr<safeVerByIp> verByIp, Chan<dev>& queue);

}  // namespace kelva
