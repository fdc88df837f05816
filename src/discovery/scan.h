#pragma once
// The scan's passes (module-internal): coroutines on the I/O loop, one group socket per
// destination, no thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "discovery/discovery.h"

namespace kelva {

// The device queue: records from the serial pass to the command that stores and announces them,
// handed over one at a time (a pass reads its next answer once its record has been taken). The
// pass closes it when it is over.
struct devQueue {
  explicit devQueue(const boost::asio::any_io_executor& ex) : ch(ex, 0) {}
  boost::asio::experimental::channel<void(boost::system::error_code, dev)> ch;
};

// An answer handler: the datagram, the sender's address text and the selected address. It may
// wait (for the record to be taken); the next answer is read when it is over.
using parsePacketFun = std::function<boost::asio::awaitable<void>(std::string datagram, std::string srcIp,
                                                                  std::shared_ptr<const ifaceAddress> sel)>;

// One pass: `command` to the broadcast address of the selected network and to each manual
// address inside it (and, for the serial query, the discovery request to the group), every
// answer to `handler`. Over when every destination has been quiet for 2 seconds, or at `end` at
// the latest; gives whether `end` stopped a destination that was still answering.
boost::asio::awaitable<bool> scan(std::shared_ptr<const ifaceAddress> sel, std::map<std::string, bool> manualIPs,
                                  std::string command, parsePacketFun handler, std::chrono::steady_clock::time_point end);

// The longest a scan lasts, however many answers keep coming.
inline constexpr auto kScanLimit = std::chrono::seconds(30);

// The handlers of the two passes.
parsePacketFun versionAnswerHandler(std::shared_ptr<safeVerByIp> verByIp);
parsePacketFun deviceRecordHandler(std::shared_ptr<safeVerByIp> verByIp, std::shared_ptr<devQueue> queue);

}  // namespace kelva
