#include "platform/blocksock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace kelva {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {

SockResult toResult(const error_code& ec, std::size_t n = 0) {
  SockResult r;
  r.n = n;
  if (!ec) return r;
  if (ec == asio::error::eof) {
    r.kind = SockResult::endOfStream;
    r.error = "EOF";
  } else {
    r.kind = ec == asio::error::timed_out ? SockResult::timedOut : SockResult::failed;
    r.error = ec.message();
  }
  return r;
}

SockResult failure(const std::string& text) {
  SockResult r;
  r.kind = SockResult::failed;
  r.error = text;
  return r;
}

#ifdef _WIN32
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
// Windows reports an ICMP "port unreachable" caused by an earlier datagram as a failure of the
// next receive, even on a socket that is not connected; Linux does not. Turned off, so that a
// group socket keeps listening after a send to an address where nothing listens, as on Linux.
void ignorePortUnreachable(udp::socket& s) {
  BOOL off = FALSE;
  DWORD ignored = 0;
  ::WSAIoctl(s.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
}
#else
void ignorePortUnreachable(udp::socket&) {}
#endif

}  // namespace

// The I/O context of one socket and whose turn it is to run it. Every use of the socket happens
// on the thread that holds the turn, inside an operation's start or inside a completion that
// runs while that thread runs the context; so the socket is never used by two threads at once.
// A thread that needs the context while another runs it (to start its operation, to cancel it
// at its deadline, or to close the socket) posts a wake-up, the runner hands the turn over after
// the handler it is running, and takes it back later if its own operation is still pending.
// A thread whose operation is under way and needs nothing more just waits: the runner's context
// delivers the completion, whoever runs it.
class ioTurns {
 public:
  asio::io_context ctx;

  // Runs one operation to its end. `start(slot, done)` starts it, with `slot` bound to `done`
  // as its cancellation slot; `done(ec, n)` is its completion. At `deadline` the operation is
  // cancelled and ends as timed out.
  template <class Start>
  error_code run(Start&& start, SockClock::time_point deadline, std::size_t& n) {
    struct state {
      bool done = false;
      error_code ec;
      std::size_t n = 0;
    } st;
    asio::cancellation_signal cancel;
    bool started = false, cancelled = false;
    auto done = [this, &st](const error_code& ec, std::size_t k) {
      std::lock_guard lk(mu_);
      st.done = true;
      st.ec = ec;
      st.n = k;
      cv_.notify_all();
    };
    std::unique_lock lk(mu_);
    while (!st.done) {
      const bool mustRun = !started || (!cancelled && SockClock::now() >= deadline);
      if (running_ || (!mustRun && wanting_ > 0)) {
        if (mustRun) {
          awaitTurn(lk);
        } else {
          // Under way: the completion comes from whoever runs the context; the deadline needs
          // the turn again.
          auto turnFree = [&] { return st.done || (!running_ && wanting_ == 0); };
          if (cancelled)
            cv_.wait(lk, turnFree);
          else
            cv_.wait_until(lk, deadline, turnFree);
          continue;
        }
      }
      running_ = true;
      lk.unlock();
      if (!started) {
        started = true;
        start(cancel.slot(), done);
      }
      for (;;) {
        // What this thread needed the turn for comes first, so that it never takes the turn
        // and hands it over again without having done it (another thread waiting for the turn
        // would starve).
        if (!cancelled && SockClock::now() >= deadline) {
          cancelled = true;
          cancel.emit(asio::cancellation_type::terminal);
        }
        {
          std::lock_guard g(mu_);
          if (st.done || wanting_ > 0) break;
        }
        ctx.restart();
        if (cancelled)
          ctx.run_one();  // the cancelled operation's end is on its way
        else
          ctx.run_one_until(deadline);
      }
      lk.lock();
      running_ = false;
      cv_.notify_all();
    }
    n = st.n;
    if (cancelled && st.ec == asio::error::operation_aborted) return asio::error::timed_out;
    return st.ec;
  }

  // Runs `fn` while holding the turn.
  template <class Fn>
  void withTurn(Fn&& fn) {
    std::unique_lock lk(mu_);
    if (running_) awaitTurn(lk);
    running_ = true;
    lk.unlock();
    fn();
    lk.lock();
    running_ = false;
    cv_.notify_all();
  }

 private:
  // Asks the runner to hand the turn over and waits until it has (lk held).
  void awaitTurn(std::unique_lock<std::mutex>& lk) {
    ++wanting_;
    asio::post(ctx, [] {});
    cv_.wait(lk, [&] { return !running_; });
    --wanting_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;  // a thread holds the turn
  int wanting_ = 0;       // threads that need the turn
};

namespace {
// Receives what has arrived on `s` (one datagram, or 1 to `cap` bytes of a stream) into `buf`,
// waiting until `deadline` at the latest.
template <class Socket>
error_code receiveSome(ioTurns& io, Socket& s, void* buf, std::size_t cap, SockClock::time_point deadline,
                       std::size_t& n) {
  return io.run(
      [&](auto slot, auto done) { s.async_receive(asio::buffer(buf, cap), asio::bind_cancellation_slot(slot, done)); },
      deadline, n);
}
}  // namespace

// ---- UDP ----

struct BlockingUdp::impl {
  ioTurns io;
  udp::socket sock{io.ctx};
  // Every datagram is read whole into this buffer, and the caller gets its first bytes: Linux
  // cuts a datagram that is longer than the caller's buffer, while Windows' select() path
  // reports the cut with no count at all.
  std::vector<char> whole = std::vector<char>(64 * 1024);  // more than any IPv4 datagram
};

namespace {
// The first `cap` bytes of the `n` read into `whole`, into `buf`; how many.
std::size_t cutTo(const std::vector<char>& whole, std::size_t n, void* buf, std::size_t cap) {
  const std::size_t k = std::min(n, cap);
  std::memcpy(buf, whole.data(), k);
  return k;
}
}  // namespace

BlockingUdp::BlockingUdp() : p_(std::make_unique<impl>()) {}
BlockingUdp::~BlockingUdp() = default;

namespace {
// Opens `s` for IPv4 and connects it to ip:port, or binds it there.
SockResult openAt(udp::socket& s, const std::string& ip, unsigned short port, bool connect) {
  error_code ec;
  const udp::endpoint ep(asio::ip::make_address_v4(ip, ec), port);
  if (!ec) s.open(udp::v4(), ec);
  if (!ec && connect) s.connect(ep, ec);
  if (!ec && !connect) s.bind(ep, ec);
  return toResult(ec);
}
}  // namespace

SockResult BlockingUdp::connect(const std::string& ip, unsigned short port) { return openAt(p_->sock, ip, port, true); }

SockResult BlockingUdp::bind(const std::string& ip, unsigned short port) { return openAt(p_->sock, ip, port, false); }

SockResult BlockingUdp::openGroup(const std::string& group, const std::string& ifaceIp, int receiveBuffer) {
  error_code ec;
  const auto g = asio::ip::make_address_v4(group, ec);
  if (ec) return toResult(ec);
  asio::ip::address_v4 iface = asio::ip::address_v4::any();
  if (!ifaceIp.empty()) {
    iface = asio::ip::make_address_v4(ifaceIp, ec);
    if (ec) return toResult(ec);
  }
  auto& s = p_->sock;
  s.open(udp::v4(), ec);
  if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) s.set_option(asio::ip::multicast::enable_loopback(false), ec);
  if (!ec) s.set_option(asio::socket_base::receive_buffer_size(receiveBuffer), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  // By the interface's own address: the one form that both systems take.
  if (!ec) s.set_option(asio::ip::multicast::join_group(g, iface), ec);
  if (!ec && !ifaceIp.empty()) s.set_option(asio::ip::multicast::outbound_interface(iface), ec);
  if (ec) return toResult(ec);
  ignorePortUnreachable(s);
  return {};
}

unsigned short BlockingUdp::localPort() const {
  error_code ec;
  auto ep = p_->sock.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

SockResult BlockingUdp::send(const void* data, std::size_t n) {
  error_code ec;
  const std::size_t k = p_->sock.send(asio::buffer(data, n), 0, ec);
  return toResult(ec, k);
}

SockResult BlockingUdp::sendTo(const void* data, std::size_t n, const std::string& ip, unsigned short port) {
  error_code ec;
  const auto addr = asio::ip::make_address_v4(ip, ec);
  if (ec) return failure("invalid IP address: " + ip);
  const std::size_t k = p_->sock.send_to(asio::buffer(data, n), udp::endpoint(addr, port), 0, ec);
  return toResult(ec, k);
}

SockResult BlockingUdp::receive(void* buf, std::size_t cap, SockClock::time_point deadline) {
  std::size_t n = 0;
  auto& whole = p_->whole;
  const error_code ec = receiveSome(p_->io, p_->sock, whole.data(), whole.size(), deadline, n);
  return toResult(ec, ec ? 0 : cutTo(whole, n, buf, cap));
}

SockResult BlockingUdp::receiveFrom(void* buf, std::size_t cap, std::string& fromIp, SockClock::time_point deadline) {
  std::size_t n = 0;
  udp::endpoint from;
  auto& s = p_->sock;
  auto& whole = p_->whole;
  const error_code ec = p_->io.run(
      [&](auto slot, auto done) {
        s.async_receive_from(asio::buffer(whole), from, asio::bind_cancellation_slot(slot, done));
      },
      deadline, n);
  SockResult r = toResult(ec, ec ? 0 : cutTo(whole, n, buf, cap));
  if (r) fromIp = from.address().to_string();
  return r;
}

void BlockingUdp::close() {
  error_code ignored;
  p_->sock.close(ignored);
}

// ---- TCP ----

struct BlockingTcp::impl {
  ioTurns io;
  tcp::socket sock{io.ctx};
};

BlockingTcp::BlockingTcp() : p_(std::make_unique<impl>()) {}
BlockingTcp::~BlockingTcp() = default;

SockResult BlockingTcp::connect(const std::string& ip, unsigned short port, SockClock::time_point deadline) {
  error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return toResult(ec);
  const tcp::endpoint ep(addr, port);
  std::size_t n = 0;
  auto& s = p_->sock;
  ec = p_->io.run(
      [&](auto slot, auto done) {
        error_code e;
        s.close(e);
        s.async_connect(ep, asio::bind_cancellation_slot(slot, [done](const error_code& c) mutable { done(c, 0); }));
      },
      deadline, n);
  return toResult(ec);
}

SockResult BlockingTcp::send(std::string_view bytes, SockClock::time_point deadline) {
  std::size_t n = 0;
  auto& s = p_->sock;
  const error_code ec = p_->io.run(
      [&](auto slot, auto done) {
        asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::bind_cancellation_slot(slot, done));
      },
      deadline, n);
  return toResult(ec, n);
}

SockResult BlockingTcp::receive(void* buf, std::size_t cap, SockClock::time_point deadline) {
  std::size_t n = 0;
  const error_code ec = receiveSome(p_->io, p_->sock, buf, cap, deadline, n);
  return toResult(ec, n);
}

void BlockingTcp::close() {
  p_->io.withTurn([&] {
    error_code ignored;
    if (!p_->sock.is_open()) return;
    p_->sock.shutdown(tcp::socket::shutdown_both, ignored);
    p_->sock.close(ignored);
  });
}

}  // namespace kelva
