// The device scan: two passes, coroutines on the I/O loop, one group socket per destination,
// each listening until its destination has been quiet for 2 seconds, and none beyond the scan's
// time limit.
#include "discovery/scan.h"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <exception>
#include <vector>

#include "discovery/groupsock.h"
#include "discovery/iface.h"
#include "discovery/protocol.h"
#include "platform/co.h"
#include "platform/log.h"
#include "platform/pagemsg.h"

namespace kelva {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using steady = std::chrono::steady_clock;

constexpr auto kAnswerWait = std::chrono::seconds(2);
constexpr auto kSerialPassDelay = std::chrono::milliseconds(200);

// What the destinations of one pass share.
struct pass {
  std::shared_ptr<const ifaceAddress> sel;
  parsePacketFun handler;
  steady::time_point end;
  bool cut = false;
};

// One destination of one pass: `request` sent once, then every answer to the pass's handler
// until none comes for 2 seconds, or until the pass's end.
awaitable<void> destination(std::shared_ptr<pass> p, udp::endpoint to, std::string request, asio::ip::address_v4 iface) {
  udp::socket sock(co_await asio::this_coro::executor);
  if (auto ec = openGroupSocket(sock, iface)) {
    logLine(ec.message());
    co_return;
  }
  if (auto [ec, n] = co_await sock.async_send_to(asio::buffer(request), to, asTuple); ec) {
    logLine(ec.message());
    co_return;
  }
  // One byte more than an answer may have, so that a longer datagram shows (Windows reports it
  // as a failure of its own).
  std::array<char, kAnswerMax + 1> buf{};
  udp::endpoint from;
  for (;;) {
    const auto now = steady::now();
    if (now >= p->end) {
      p->cut = true;
      co_return;
    }
    const auto quietBy = now + kAnswerWait;
    const bool endFirst = p->end <= quietBy;
    auto got = co_await untilDeadline(sock.async_receive_from(asio::buffer(buf), from, asio::deferred), std::min(quietBy, p->end));
    if (!got) {  // quiet for 2 s, or the pass's end
      if (endFirst) p->cut = true;
      co_return;
    }
    auto [ec, n] = *got;
    if (n > kAnswerMax || ec == asio::error::message_size) {
      logLine("Answer from " + from.address().to_string() + " longer than 1024 bytes dropped");
      continue;
    }
    if (ec) co_return;  // a failed read
    try {
      co_await p->handler(std::string(buf.data(), n), from.address().to_string(), p->sel);
    } catch (const std::exception& e) {
      logLine(e.what());
      co_return;
    }
  }
}

awaitable<void> versionPass(std::shared_ptr<const ifaceAddress> sel, std::map<std::string, bool> manual,
                            std::shared_ptr<safeVerByIp> verByIp, steady::time_point end) {
  co_await scan(std::move(sel), std::move(manual), versionQuery(), versionAnswerHandler(std::move(verByIp)), end);
}

awaitable<void> takeVersion(std::shared_ptr<safeVerByIp> verByIp, std::string datagram, std::string srcIp) {
  if (auto v = parseVersionAnswer(datagram)) verByIp->val[srcIp] = *v;
  co_return;
}

// Hands the record the answer makes to the command; over once it has been taken (or the command
// is gone).
awaitable<void> takeRecord(std::shared_ptr<safeVerByIp> versions, std::shared_ptr<devQueue> queue, std::string datagram,
                           std::string srcIp) {
  safeVerByIp* const verByIp = versions.get();
  auto versionOf = [verByIp](const std::string& ip) {
    auto it = verByIp->val.find(ip);
    return it == verByIp->val.end() ? std::string() : it->second;
  };
  if (auto rec = parseDeviceRecord(datagram, srcIp, versionOf)) co_await queue->ch.async_send({}, std::move(*rec), asTuple);
}

}  // namespace

awaitable<bool> scan(std::shared_ptr<const ifaceAddress> sel, std::map<std::string, bool> manualIPs, std::string command,
                     parsePacketFun handler, steady::time_point end) {
  if (!sel) {
    logLine("No address selected");
    co_return false;
  }
  std::string err;
  const auto ifaceIp = groupIfaceAddress(*sel, err);
  if (!ifaceIp) {
    logLine(err);
    co_return false;
  }
  auto net = parseCidr4(sel->IpNet);
  if (!net) {
    logLine("invalid CIDR address: " + sel->IpNet);
    co_return false;
  }
  const auto network = net->network();

  std::vector<std::pair<std::string, std::string>> queries;  // destination, request
  queries.emplace_back(getBroadcastIp(network, net->mask), command);
  for (const auto& [text, flag] : manualIPs) {
    auto ip = parseIp4(text);
    if (!ip) continue;
    bool inside = true;
    for (int i = 0; i < 4; ++i) inside = inside && ((*ip)[i] & net->mask[i]) == network[i];
    if (inside) queries.emplace_back(text, command);
  }
  if (command == serialQuery()) queries.emplace_back(kGroupAddress, discoveryRequest());

  auto p = std::make_shared<pass>(pass{sel, std::move(handler), end});
  const auto iface = asio::ip::make_address_v4(*ifaceIp);
  auto ex = co_await asio::this_coro::executor;
  std::size_t listening = 0;
  Event over;
  for (const auto& [dest, request] : queries) {
    const auto to = parseIp4(dest);
    if (!to) {
      logLine("invalid IP address: " + dest);
      continue;
    }
    const udp::endpoint ep(asio::ip::make_address_v4(dotted(*to)), kDevicePort);
    ++listening;
    asio::co_spawn(ex, destination(p, ep, request, iface), [&listening, &over](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          logLine(x.what());
        } catch (...) {
        }
      }
      if (--listening == 0) over.notify();
    });
  }
  while (listening > 0) co_await over.wait();
  co_return p->cut;
}

parsePacketFun versionAnswerHandler(std::shared_ptr<safeVerByIp> verByIp) {
  return [verByIp](std::string datagram, std::string srcIp, std::shared_ptr<const ifaceAddress>) {
    return takeVersion(verByIp, std::move(datagram), std::move(srcIp));
  };
}

parsePacketFun deviceRecordHandler(std::shared_ptr<safeVerByIp> verByIp, std::shared_ptr<devQueue> queue) {
  return [verByIp, queue](std::string datagram, std::string srcIp, std::shared_ptr<const ifaceAddress>) {
    return takeRecord(verByIp, queue, std::move(datagram), std::move(srcIp));
  };
}

awaitable<void> Discovery::discoverAll(std::shared_ptr<devQueue> queue) {
  const auto end = steady::now() + kScanLimit;
  auto manual = manualList();
  try {
    // The version pass is not waited for.
    spawn(versionPass(selected(), manual, verByIp_, end), "scan");
    asio::steady_timer pause(co_await asio::this_coro::executor, kSerialPassDelay);
    co_await pause.async_wait(asTuple);
    if (co_await scan(selected(), manual, serialQuery(), deviceRecordHandler(verByIp_, queue), end))
      logLine("Scan ended after " + std::to_string(kScanLimit.count()) + " s: devices were still answering");
  } catch (const std::exception& e) {
    logLine(std::string("scan: ") + e.what());
  }
  // However the scan ends, the command learns that it is over.
  queue->ch.close();
}

awaitable<void> Discovery::DiscoverAll(PageConn& conn, const CommandLock&) {
  // A page that went away while its scan waited for the lane gets none: nobody would see it.
  if (conn.gone && conn.gone()) co_return;
  auto queue = std::make_shared<devQueue>(co_await asio::this_coro::executor);
  // However this command ends, the scan's destinations are not left waiting for it.
  struct closeAtEnd {
    std::shared_ptr<devQueue> q;
    ~closeAtEnd() { q->ch.close(); }
  } closer{queue};
  conn.write(toPage::discoveryClear());
  spawn(discoverAll(queue), "scan");
  std::size_t dropped = 0;
  for (;;) {
    auto [ec, rec] = co_await queue->ch.async_receive(asTuple);
    if (ec) break;
    if (DevBySerial.size() >= kDeviceMax && !DevBySerial.count(rec.Serial)) {
      ++dropped;  // the table holds no more devices
      continue;
    }
    DevBySerial[rec.Serial] = rec;
    seenIp_[rec.Serial] = ipText(rec.Ip).value_or("");
    if (auto r = devRecord(rec)) conn.write(toPage::discoveryAdd(*r));
  }
  if (dropped > 0)
    logLine("Scan: the device table is full (" + std::to_string(kDeviceMax) + " devices); " + std::to_string(dropped) +
            (dropped == 1 ? " answer" : " answers") + " from further devices dropped");
}

}  // namespace kelva
