// The telnet session: connection, the reader on the I/O loop, writes and the login dialogues.
#include "telnet/telnet.h"

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <exception>

#include "platform/log.h"
#include "platform/loop.h"

namespace kelva {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string secondsText(telnet::clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

}  // namespace

// Everything here is used on the I/O thread only.
struct telnet::io {
  explicit io(asio::io_context& ctx) : sock(ctx), writeTimer(ctx), drainTimer(ctx) {}
  tcp::socket sock;
  asio::steady_timer writeTimer;
  asio::steady_timer drainTimer;
  std::array<char, 1024> buf{};
  // One whole write at a time, the reader's answers and the caller's lines in the order given.
  struct pendingWrite {
    std::string bytes;
    std::function<void(const error_code&)> done;
  };
  std::deque<pendingWrite> writes;
  bool writing = false;
  bool closed = false;
  bool draining = false;    // the caller is done
  clock::time_point silentBy{}, capAt{};
};

telnet::telnet(std::string ip, limits lim)
    : ip_(std::move(ip)), lim_(lim), io_(std::make_unique<io>(ioLoop::context())) {}

telnet::~telnet() = default;

std::shared_ptr<telnet> telnet::New(const std::string& ip, std::string& err, unsigned short port, limits lim) {
  std::shared_ptr<telnet> inner(new telnet(ip, lim));
  error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (!ec) {
    const tcp::endpoint ep(addr, port);
    std::size_t ignored = 0;
    auto& s = inner->io_->sock;
    ec = ioLoop::await<std::size_t>(
        [&](auto slot, auto done) {
          s.async_connect(ep, asio::bind_cancellation_slot(slot, [done](const error_code& c) mutable { done(c, 0); }));
        },
        clock::now() + lim.connect, ignored);
  }
  if (ec) {
    err = ec.message();
    ioLoop::call([&] { inner->closeConnection(); });
    return nullptr;
  }
  ioLoop::post([inner] { inner->startReader(); });
  // The caller's handle: when its last copy goes, the caller is done with the session.
  return std::shared_ptr<telnet>(inner.get(), [inner](telnet*) { ioLoop::post([inner] { inner->callerDone(); }); });
}

bool telnet::Write(std::string_view bytes) {
  if (broken_) return false;
  bool ignored = false;
  const error_code ec = ioLoop::await<bool>(
      [&](auto, auto done) { queueWrite(std::string(bytes), [done](const error_code& e) mutable { done(e, true); }); },
      clock::time_point::max(), ignored);
  if (ec && !broken_) noteFailure(ec.message());
  return !ec;
}

void telnet::Close() {
  ioLoop::call([this] { closeConnection(); });
}

void telnet::noteFailure(const std::string& reason) {
  std::lock_guard lk(failureMu_);
  if (failure_.empty()) failure_ = reason;
}

std::string telnet::failure() const {
  std::lock_guard lk(failureMu_);
  return failure_.empty() ? "the session ended" : failure_;
}

void telnet::tellEnd(const std::string& reason) {
  noteFailure(reason);
  if (!endTold_.exchange(true)) logLine("telnet " + ip_ + ": " + reason);
}

// ---- on the I/O loop ----

void telnet::startReader() {
  for (const auto& offer : telnetOpeningOffers()) queueWrite(offer, nullptr);
  readNext();
}

void telnet::readNext() {
  if (io_->closed) return;
  io_->sock.async_read_some(asio::buffer(io_->buf),
                            [self = shared_from_this()](const error_code& ec, std::size_t n) { self->onRead(ec, n); });
}

void telnet::onRead(const error_code& ec, std::size_t n) {
  if (io_->closed) return;
  try {
    if (ec) {
      // The end of the stream after the caller is done (the switch closing after "logout") is
      // the expected end, not a failure.
      if (!io_->draining) {
        const std::string what = ec == asio::error::eof ? "EOF" : ec.message();
        logLine(what);
        noteFailure(what);
        streamEnded_ = true;  // before the close, which a waiting caller sees
      }
      closeConnection();
      return;
    }
    if (io_->draining) {
      // The caller is done: what the switch still sends is read and discarded until it closes
      // the connection, falls silent, or the drain limit is reached.
      io_->silentBy = clock::now() + lim_.grace;
      armDrainTimer();
      readNext();
      return;
    }
    telnetScan s = scanTelnetRead(std::string_view(io_->buf.data(), n));
    if (s.writes.empty()) {
      handOver(std::move(s));
      return;
    }
    // The answers of one read, one after the other, in one write; nothing more is read until
    // they have gone out (a switch that asks and never reads gets no pile of answers).
    std::string answers;
    for (const auto& w : s.writes) answers += w;
    queueWrite(std::move(answers), [self = shared_from_this(), s = std::move(s)](const error_code&) mutable {
      self->handOver(std::move(s));
    });
  } catch (const std::exception& e) {
    logLine("telnet " + ip_ + ": " + e.what());
    closeConnection();
  }
}

void telnet::handOver(telnetScan s) {
  if (!s.handOver) {
    readNext();
    return;
  }
  // The next read comes once the caller has taken the block (or is done).
  DataChan.offer(std::move(s.block), [self = shared_from_this()] { self->readNext(); });
}

void telnet::queueWrite(std::string bytes, std::function<void(const error_code&)> done) {
  if (io_->closed) {
    if (done) done(asio::error::bad_descriptor);
    return;
  }
  io_->writes.push_back({std::move(bytes), std::move(done)});
  if (!io_->writing) writeNext();
}

void telnet::writeNext() {
  auto& w = io_->writes;
  if (io_->closed) {
    // Nothing more goes out: every write still waiting has failed.
    while (!w.empty()) {
      auto done = std::move(w.front().done);
      w.pop_front();
      if (done) done(asio::error::bad_descriptor);
    }
  }
  if (w.empty()) {
    io_->writing = false;
    return;
  }
  io_->writing = true;
  io_->writeTimer.expires_after(lim_.write);
  io_->writeTimer.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->writeExpired();
  });
  asio::async_write(io_->sock, asio::buffer(w.front().bytes),
                    [self = shared_from_this()](const error_code& ec, std::size_t) {
                      self->io_->writeTimer.cancel();
                      auto done = std::move(self->io_->writes.front().done);
                      self->io_->writes.pop_front();
                      if (done) done(ec);
                      self->writeNext();
                    });
}

void telnet::writeExpired() {
  if (broken_.exchange(true)) return;
  // Once the caller is done (its wait ran out, say), the dialogue's end has been told already.
  if (!io_->draining) tellEnd("the switch took no data for " + secondsText(lim_.write) + ", connection closed");
  // A caller waiting for output or for a write ends at once. What the switch did not take is
  // dropped: the connection is reset rather than closed behind it.
  error_code ignored;
  io_->sock.set_option(asio::socket_base::linger(true, 0), ignored);
  closeConnection();
}

void telnet::callerDone() {
  if (io_->draining) return;
  io_->draining = true;
  if (!io_->closed) {
    io_->capAt = clock::now() + lim_.drainCap;
    io_->silentBy = clock::now() + lim_.grace;
    armDrainTimer();
  }
  DataChan.close();  // a block nobody took is dropped, and the reader reads on
}

void telnet::armDrainTimer() {
  io_->drainTimer.expires_at(std::min(io_->silentBy, io_->capAt));
  io_->drainTimer.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->io_->closed) return;
    if (self->io_->capAt <= self->io_->silentBy)
      logLine("telnet " + self->ip_ + ": the switch was still sending " + secondsText(self->lim_.drainCap) +
              " after the end of the dialogue, connection closed");
    self->closeConnection();
  });
}

void telnet::closeConnection() {
  if (io_->closed) return;
  io_->closed = true;
  io_->writeTimer.cancel();
  io_->drainTimer.cancel();
  if (io_->sock.is_open()) ioLoop::closeNow(io_->sock);
  DataChan.close();
  if (!io_->writing) writeNext();  // fails what waits; a write under way ends with the close
}

// ---- the caller's side ----

std::optional<std::string> telnet::Await(const std::function<bool(const std::string&)>& fits, std::string_view what,
                                         std::vector<std::string>* taken) {
  return awaitUntil(fits, what, clock::now() + lim_.wait, taken,
                    "no answer from the switch within " + secondsText(lim_.wait) + " while waiting for " +
                        std::string(what));
}

std::optional<std::string> telnet::awaitUntil(const std::function<bool(const std::string&)>& fits,
                                              std::string_view what, clock::time_point deadline,
                                              std::vector<std::string>* taken, const std::string& expired) {
  for (;;) {
    if (broken_) return std::nullopt;  // logged where it happened
    std::optional<std::string> block;
    switch (DataChan.recvUntil(block, deadline)) {
      case ChanStatus::ok:
        if (taken) taken->push_back(*block);
        if (fits(*block)) return block;
        continue;
      case ChanStatus::timeout:
        tellEnd(expired);
        return std::nullopt;
      case ChanStatus::closed:
        if (broken_) return std::nullopt;  // logged where it happened
        tellEnd(std::string("the connection ") + (streamEnded_ ? "ended" : "was stopped") + " while waiting for " +
                std::string(what));
        return std::nullopt;
    }
  }
}

telnet::lineResult telnet::Command(std::string_view line, cliFamily family, int commands, clock::duration limit) {
  lineAnswer answer(family, commands);
  lineResult out;
  if (Write(line)) {
    const auto deadline = clock::now() + limit;
    for (;;) {
      if (broken_) break;  // a write of the reader ran out of time: logged where it happened
      std::optional<std::string> block;
      const ChanStatus got = DataChan.recvUntil(block, deadline);
      if (got == ChanStatus::ok) {
        if (!answer.take(*block)) continue;
        out.how = lineResult::end::answered;
      } else if (got == ChanStatus::timeout) {
        out.how = lineResult::end::noPrompt;
      }
      break;
    }
  }
  out.text = answer.text();
  out.error = answer.error();
  if (out.how == lineResult::end::noPrompt) {
    out.why = "no prompt within " + secondsText(limit);
    noteFailure(out.why);
  } else if (out.how == lineResult::end::ended) {
    // The reader noted the stream's end ("EOF") or the read's error first.
    const std::string f = failure();
    out.why = !streamEnded_ ? f : f == "EOF" ? "the switch ended the connection" : "the connection failed: " + f;
  }
  return out;
}

bool telnet::LoginTpLink(const std::string& user, const std::string& password) {
  // Each wait has its own limit; a switch that keeps asking again is stopped by the login's.
  const auto loginBy = clock::now() + lim_.login;
  const std::string what = "the privileged prompt of the login";
  // The switch asking for the user again after the password means it refused them: trying the
  // same password again could only lock the user out.
  bool passwordSent = false;
  for (;;) {
    const auto waitBy = clock::now() + lim_.wait;
    const std::string expired =
        loginBy < waitBy ? "no privileged prompt within " + secondsText(lim_.login) + " of login"
                         : "no answer from the switch within " + secondsText(lim_.wait) + " while waiting for " + what;
    auto block = awaitUntil([](const std::string&) { return true; }, what, std::min(waitBy, loginBy), nullptr, expired);
    if (!block) return false;
    const std::string& b = *block;
    bool written = true;
    if (tpLinkPrompt(b)) {
      logLine("telnet logged in");
      return Write("\r");
    }
    if (b.back() == '>') {
      written = Write("enable\r");
    } else if (contains(b, "Password:")) {
      written = Write(password + "\r");
      passwordSent = true;
    } else if (contains(b, "User:")) {
      if (passwordSent) {
        tellEnd("the switch refused the login of " + user);
        return false;
      }
      written = Write(user + "\r");
    }
    else if (contains(b, "**********"))
      written = Write("\r");
    if (!written) return false;
  }
}

bool telnet::LoginAruba() {
  auto anyHash = [](const std::string& b) { return contains(b, "#"); };
  return Await([](const std::string& b) { return contains(b, "continue"); }, "\"continue\" in the login") &&
         Write("\n") && Await(anyHash, "the first prompt of the login") && Write("con\r") &&
         Await(anyHash, "the configuration prompt of the login") && Write("cons l n\r") &&
         Await(arubaPrompt, "the prompt after \"cons l n\" in the login") && Write("end\r") &&
         Await(arubaPrompt, "the prompt after \"end\" in the login") && Write("ter l 1000 w 1920\r");
}

}  // namespace kelva
