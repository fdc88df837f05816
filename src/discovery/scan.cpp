// The device scan: two passes of query tasks, one per destination, each listening until its
// destination has been quiet for 2 seconds.
#include "discovery/scan.h"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "discovery/groupsock.h"
#include "discovery/iface.h"
#include "discovery/protocol.h"
#include "platform/deadline.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/netif.h"

namespace kelva {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr auto kAnswerWait = std::chrono::seconds(2);
constexpr auto kSerialPassDelay = std::chrono::milliseconds(200);

// One destination of one pass: send `request` once, then hand every answer to `handler` until
// none comes for 2 seconds.
void queryTask(const std::string& dest, const std::string& request, const asio::ip::address_v4& group, unsigned ifindex,
               const std::shared_ptr<const ifaceAddress>& sel, const parsePacketFun& handler) {
  asio::io_context ctx;
  udp::socket sock(ctx);
  if (auto err = openGroupSocket(sock, group, ifindex); !err.empty()) {
    logLine(err);
    return;
  }
  auto to = parseIp4(dest);
  if (!to) {
    logLine("invalid IP address: " + dest);
    return;
  }
  boost::system::error_code ec;
  sock.send_to(asio::buffer(request), udp::endpoint(asio::ip::address_v4(*to), kDevicePort), 0, ec);
  if (ec) {
    logLine(ec.message());
    return;
  }
  // One byte more than an answer may have, so that a longer datagram shows.
  std::array<char, kAnswerMax + 1> buf;
  udp::endpoint from;
  for (;;) {
    std::size_t n = withDeadline(sock, std::chrono::steady_clock::now() + kAnswerWait, ec,
                                 [&](auto done) { sock.async_receive_from(asio::buffer(buf), from, done); });
    if (ec) return;
    const std::string src = from.address().to_string();
    if (n > kAnswerMax) {
      logLine("Answer from " + src + " longer than 1024 bytes dropped");
      continue;
    }
    if (handler(buf.data(), n, src, sel)) return;
  }
}

}  // namespace

void scan(const std::shared_ptr<const ifaceAddress>& sel, std::map<std::string, bool> manualIPs, const std::string& command,
          const parsePacketFun& handler) {
  if (!sel) {
    logLine("No address selected");
    return;
  }
  boost::system::error_code ec;
  auto group = asio::ip::make_address_v4(kGroupAddress, ec);
  if (ec) {
    logLine(ec.message());
    return;
  }
  std::string err;
  auto ifindex = ifaceIndex(sel->Name, err);
  if (!ifindex) {
    logLine(err);
    return;
  }
  auto net = parseCidr4(sel->IpNet);
  if (!net) {
    logLine("invalid CIDR address: " + sel->IpNet);
    return;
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

  std::vector<std::thread> tasks;
  for (const auto& [dest, request] : queries) {
    try {
      tasks.emplace_back(queryTask, dest, request, group, *ifindex, sel, std::cref(handler));
    } catch (const std::system_error& e) {
      logLine(e.what());
    }
  }
  for (auto& t : tasks) t.join();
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
  {
    auto sel = selected();
    auto manual = manualIPs_;
    auto handler = versionAnswerHandler(verByIp_);
    try {
      std::thread([sel, manual = std::move(manual), handler = std::move(handler)] {
        scan(sel, manual, versionQuery(), handler);
      }).detach();
    } catch (const std::system_error& e) {
      logLine(e.what());
    }
  }
  std::this_thread::sleep_for(kSerialPassDelay);
  scan(selected(), manualIPs_, serialQuery(), deviceRecordHandler(verByIp_, queue));
  queue.close();
}

void Discovery::discoverAllCmd(PageConn& conn) {
  Chan<dev> queue;
  conn.write(pageMsg("discoveryClear", "Data", nullptr));
  std::thread scanTask;
  try {
    scanTask = std::thread([this, &queue] { discoverAll(queue); });
  } catch (const std::system_error& e) {
    logLine(e.what());
    return;
  }
  while (auto rec = queue.recv()) {
    DevBySerial[rec->Serial] = *rec;
    if (auto m = devMsg("discoveryAdd", *rec)) conn.write(*m);
  }
  scanTask.join();
}

}  // namespace kelva
