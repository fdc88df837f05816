// The device scan: two passes of query tasks, one per destination, each listening until its
// destination has been quiet for 2 seconds, and none beyond the scan's time limit.
#include "discovery/scan.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "discovery/groupsock.h"
#include "discovery/iface.h"
#include "discovery/protocol.h"
#include "platform/blocksock.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/task.h"

namespace kelva {

namespace {

using steady = std::chrono::steady_clock;

constexpr auto kAnswerWait = std::chrono::seconds(2);
constexpr auto kSerialPassDelay = std::chrono::milliseconds(200);

// One destination of one pass: send `request` once, then hand every answer to `handler` until
// none comes for 2 seconds, or until `end`; `cut` is set when `end` stopped the listening.
void queryTask(const std::string& dest, const std::string& request, const std::string& ifaceIp,
               const std::shared_ptr<const ifaceAddress>& sel, const parsePacketFun& handler, steady::time_point end,
               std::atomic<bool>& cut) {
  BlockingUdp sock;
  if (auto err = openGroupSocket(sock, ifaceIp); !err.empty()) {
    logLine(err);
    return;
  }
  auto to = parseIp4(dest);
  if (!to) {
    logLine("invalid IP address: " + dest);
    return;
  }
  if (auto sent = sock.sendTo(request.data(), request.size(), dotted(*to), kDevicePort); !sent) {
    logLine(sent.error);
    return;
  }
  // One byte more than an answer may have, so that a longer datagram shows.
  std::array<char, kAnswerMax + 1> buf;
  std::string src;
  for (;;) {
    const auto now = steady::now();
    if (now >= end) {
      cut = true;
      return;
    }
    const auto quietBy = now + kAnswerWait;
    const SockResult r = sock.receiveFrom(buf.data(), buf.size(), src, std::min(quietBy, end));
    if (!r) {
      if (r.kind == SockResult::timedOut && end <= quietBy) cut = true;
      return;
    }
    if (r.n > kAnswerMax) {
      logLine("Answer from " + src + " longer than 1024 bytes dropped");
      continue;
    }
    if (handler(buf.data(), r.n, src, sel)) return;
  }
}

}  // namespace

bool scan(const std::shared_ptr<const ifaceAddress>& sel, std::map<std::string, bool> manualIPs, const std::string& command,
          const parsePacketFun& handler, steady::time_point end) {
  if (!sel) {
    logLine("No address selected");
    return false;
  }
  std::string err;
  const auto ifaceIp = groupIfaceAddress(*sel, err);
  if (!ifaceIp) {
    logLine(err);
    return false;
  }
  auto net = parseCidr4(sel->IpNet);
  if (!net) {
    logLine("invalid CIDR address: " + sel->IpNet);
    return false;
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

  std::atomic<bool> cut{false};
  std::vector<std::thread> tasks;
  tasks.reserve(queries.size());
  for (const auto& q : queries) {
    auto t = startTask("query " + q.first, [&] { queryTask(q.first, q.second, *ifaceIp, sel, handler, end, cut); });
    if (t) tasks.push_back(std::move(*t));
  }
  for (auto& t : tasks) t.join();
  return cut;
}

parsePacketFun versionAnswerHandler(std::shared_ptr<safeVerByIp> verByIp) {
  return [verByIp](const char* buf, std::size_t n, const std::string& srcIp, const std::shared_ptr<const ifaceAddress>&) {
    if (auto v = parseVersionAnswer(std::string_view(buf, n))) {
      std::lock_guard lk(verByIp->mu);
      verByIp->val[srcIp] = *v;
    }
    return false;
  };
}

parsePacketFun deviceRecordHandler(std::shared_ptr<safeVerByIp> verByIp, Chan<dev>& queue) {
  return [verByIp, &queue](const char* buf, std::size_t n, const std::string& srcIp, const std::shared_ptr<const ifaceAddress>&) {
    auto versionOf = [&](const std::string& ip) {
      std::lock_guard lk(verByIp->mu);
      auto it = verByIp->val.find(ip);
      return it == verByIp->val.end() ? std::string() : it->second;
    };
    if (auto rec = parseDeviceRecord(std::string_view(buf, n), srcIp, versionOf)) queue.send(std::move(*rec));
    return false;
  };
}

void Discovery::discoverAll(Chan<dev>& queue) {
  // However the scan ends, the page's task learns that it is over.
  struct closeAtEnd {
    Chan<dev>& q;
    ~closeAtEnd() { q.close(); }
  } closer{queue};
  const auto end = steady::now() + kScanLimit;
  {
    auto sel = selected();
    auto manual = manualIPs_;
    auto handler = versionAnswerHandler(verByIp_);
    startDetachedTask("version pass", [sel, manual = std::move(manual), handler = std::move(handler), end] {
      scan(sel, manual, versionQuery(), handler, end);
    });
  }
  std::this_thread::sleep_for(kSerialPassDelay);
  if (scan(selected(), manualIPs_, serialQuery(), deviceRecordHandler(verByIp_, queue), end))
    logLine("Scan ended after " + std::to_string(kScanLimit.count()) + " s: devices were still answering");
}

void Discovery::discoverAllCmd(PageConn& conn) {
  Chan<dev> queue;
  conn.write(pageMsg("discoveryClear", "Data", nullptr));
  auto scanTask = startTask("scan", [this, &queue] { discoverAll(queue); });
  if (!scanTask) return;
  // However this command ends, the scan is released and waited for.
  struct joinAtEnd {
    Chan<dev>& q;
    std::thread& t;
    ~joinAtEnd() {
      q.close();
      t.join();
    }
  } joiner{queue, *scanTask};
  while (auto rec = queue.recv()) {
    DevBySerial[rec->Serial] = *rec;
    if (auto m = devMsg("discoveryAdd", *rec)) conn.write(*m);
  }
}

}  // namespace kelva
