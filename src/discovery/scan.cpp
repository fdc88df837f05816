// The device scan: two passes on the I/O loop, one group socket per destination, each listening
// until its destination has been quiet for 2 seconds, and none beyond the scan's time limit.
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
#include "platform/pagemsg.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/udpopen.h"

namespace kelva {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;
using steady = std::chrono::steady_clock;

constexpr auto kAnswerWait = std::chrono::seconds(2);
constexpr auto kSerialPassDelay = std::chrono::milliseconds(200);
// Room for the answers of a few hundred devices arriving at once (the system may cap it).
constexpr int kReceiveBuffer = 1 << 20;

// What the destinations of one pass share.
struct pass {
  std::shared_ptr<const ifaceAddress> sel;
  parsePacketFun handler;
  steady::time_point end;
  std::function<void(bool)> done;
  std::size_t listening = 0;
  bool cut = false;

  void destinationOver() {
    if (--listening == 0) done(cut);
  }
};

// One destination of one pass: `request` sent once, then every answer to the pass's handler
// until none comes for 2 seconds, or until the pass's end.
class destination : public std::enable_shared_from_this<destination> {
 public:
  destination(std::shared_ptr<pass> p, udp::endpoint to, std::string request)
      : pass_(std::move(p)), to_(to), request_(std::move(request)), sock_(ioLoop::context()), timer_(ioLoop::context()) {}

  void start(const asio::ip::address_v4& iface) {
    error_code ec = openGroup(sock_, asio::ip::make_address_v4(kGroupAddress), iface, kReceiveBuffer);
    if (ec) {
      fail(ec.message());
      return;
    }
    sock_.async_send_to(asio::buffer(request_), to_, [self = shared_from_this()](const error_code& e, std::size_t) {
      if (e)
        self->fail(e.message());
      else
        self->listen();
    });
  }

 private:
  void listen() {
    const auto now = steady::now();
    if (now >= pass_->end) {
      pass_->cut = true;
      over();
      return;
    }
    const auto quietBy = now + kAnswerWait;
    const bool endFirst = pass_->end <= quietBy;
    const auto mine = ++turn_;
    timer_.expires_at(std::min(quietBy, pass_->end));
    timer_.async_wait([self = shared_from_this(), mine, endFirst](const error_code& ec) {
      if (ec || mine != self->turn_ || !self->receiving_) return;
      if (endFirst) self->pass_->cut = true;
      error_code ignored;
      self->sock_.cancel(ignored);
    });
    receiving_ = true;
    sock_.async_receive_from(asio::buffer(buf_), from_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
      self->receiving_ = false;
      self->timer_.cancel();
      self->answered(ec, n);
    });
  }

  void answered(const error_code& ec, std::size_t n) {
    try {
      // One byte more than an answer may have, so that a longer datagram shows (Windows reports
      // it as a failure of its own).
      if (n > kAnswerMax || ec == asio::error::message_size) {
        logLine("Answer from " + from_.address().to_string() + " longer than 1024 bytes dropped");
        listen();
        return;
      }
      if (ec) {  // quiet for 2 s, the pass's end, or a failed read
        over();
        return;
      }
      pass_->handler(buf_.data(), n, from_.address().to_string(), pass_->sel, [self = shared_from_this()] { self->listen(); });
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

  void fail(const std::string& what) {
    logLine(what);
    over();
  }

  void over() {
    error_code ignored;
    timer_.cancel();
    sock_.close(ignored);
    pass_->destinationOver();
  }

  std::shared_ptr<pass> pass_;
  udp::endpoint to_;
  std::string request_;
  udp::socket sock_;
  asio::steady_timer timer_;
  std::array<char, kAnswerMax + 1> buf_{};
  udp::endpoint from_;
  unsigned turn_ = 0;
  bool receiving_ = false;
};

}  // namespace

void scan(const std::shared_ptr<const ifaceAddress>& sel, const std::map<std::string, bool>& manualIPs,
          const std::string& command, parsePacketFun handler, steady::time_point end, std::function<void(bool)> done) {
  auto notDone = [&] { done(false); };
  if (!sel) {
    logLine("No address selected");
    return notDone();
  }
  std::string err;
  const auto ifaceIp = groupIfaceAddress(*sel, err);
  if (!ifaceIp) {
    logLine(err);
    return notDone();
  }
  auto net = parseCidr4(sel->IpNet);
  if (!net) {
    logLine("invalid CIDR address: " + sel->IpNet);
    return notDone();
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

  auto p = std::make_shared<pass>(pass{sel, std::move(handler), end, std::move(done)});
  p->listening = queries.size() + 1;  // one more until every destination has started
  const auto iface = asio::ip::make_address_v4(*ifaceIp);
  for (const auto& [dest, request] : queries) {
    const auto to = parseIp4(dest);
    if (!to) {
      logLine("invalid IP address: " + dest);
      p->destinationOver();
      continue;
    }
    const udp::endpoint ep(asio::ip::make_address_v4(dotted(*to)), kDevicePort);
    std::make_shared<destination>(p, ep, request)->start(iface);
  }
  p->destinationOver();
}

parsePacketFun versionAnswerHandler(std::shared_ptr<safeVerByIp> verByIp) {
  return [verByIp](const char* buf, std::size_t n, const std::string& srcIp, const std::shared_ptr<const ifaceAddress>&,
                   std::function<void()> next) {
    if (auto v = parseVersionAnswer(std::string_view(buf, n))) {
      std::lock_guard lk(verByIp->mu);
      verByIp->val[srcIp] = *v;
    }
    next();
  };
}

parsePacketFun deviceRecordHandler(std::shared_ptr<safeVerByIp> verByIp, std::shared_ptr<Chan<dev>> queue) {
  return [verByIp, queue](const char* buf, std::size_t n, const std::string& srcIp,
                          const std::shared_ptr<const ifaceAddress>&, std::function<void()> next) {
    auto versionOf = [&](const std::string& ip) {
      std::lock_guard lk(verByIp->mu);
      auto it = verByIp->val.find(ip);
      return it == verByIp->val.end() ? std::string() : it->second;
    };
    if (auto rec = parseDeviceRecord(std::string_view(buf, n), srcIp, versionOf))
      queue->offer(std::move(*rec), std::move(next));  // the next answer once the page's task has this one
    else
      next();
  };
}

void Discovery::discoverAll(const std::shared_ptr<Chan<dev>>& queue) {
  const auto end = steady::now() + kScanLimit;
  auto manual = manualList();
  ioLoop::post([this, queue, end, manual] {
    // However the scan ends, the page's task learns that it is over.
    auto closeQueue = [queue](bool cut) {
      if (cut) logLine("Scan ended after " + std::to_string(kScanLimit.count()) + " s: devices were still answering");
      queue->close();
    };
    try {
      // The version pass is not waited for.
      scan(selected(), manual, versionQuery(), versionAnswerHandler(verByIp_), end, [](bool) {});
      auto timer = std::make_shared<boost::asio::steady_timer>(ioLoop::context(), kSerialPassDelay);
      timer->async_wait([this, queue, end, manual, timer, closeQueue](const error_code&) {
        try {
          scan(selected(), manual, serialQuery(), deviceRecordHandler(verByIp_, queue), end, closeQueue);
        } catch (const std::exception& e) {
          logLine(std::string("scan: ") + e.what());
          queue->close();
        }
      });
    } catch (const std::exception& e) {
      logLine(std::string("scan: ") + e.what());
      queue->close();
    }
  });
}

void Discovery::DiscoverAll(PageConn& conn) {
  // Another page's firmware command may hold the device table for minutes: this page is told
  // why its scan waits.
  const CommandLock held(*this, false, [&] { conn.write(toPage::discoveryWait()); });
  // A page that went away while its scan waited for the table gets none: nobody would see it.
  if (conn.gone && conn.gone()) return;
  auto queue = std::make_shared<Chan<dev>>();
  conn.write(toPage::discoveryClear());
  discoverAll(queue);
  // However this command ends, the scan's destinations are not left waiting for it.
  struct closeAtEnd {
    std::shared_ptr<Chan<dev>> q;
    ~closeAtEnd() {
      try {
        ioLoop::post([q = q] { q->close(); });
      } catch (...) {
      }
    }
  } closer{queue};
  std::size_t dropped = 0;
  while (auto rec = queue->recv()) {
    if (DevBySerial.size() >= kDeviceMax && !DevBySerial.count(rec->Serial)) {
      ++dropped;  // the table holds no more devices
      continue;
    }
    DevBySerial[rec->Serial] = *rec;
    if (auto r = devRecord(*rec)) conn.write(toPage::discoveryAdd(*r));
  }
  if (dropped > 0)
    logLine("Scan: the device table is full (" + std::to_string(kDeviceMax) + " devices); " + std::to_string(dropped) +
            (dropped == 1 ? " answer" : " answers") + " from further devices dropped");
}

}  // namespace kelva
