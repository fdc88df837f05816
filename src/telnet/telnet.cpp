// The telnet session: connection, the reader and the writer, and the login dialogues, all
// coroutines on the I/O loop.
#include "telnet/telnet.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <exception>

#include "platform/co.h"
#include "platform/log.h"
#include "platform/loop.h"

namespace kelva {

using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::string secondsText(telnet::clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

// A channel whose waiting receiver and sender both end, and that takes nothing more.
void shut(telnetDataChan& ch) {
  ch.cancel();
  ch.close();
}

}  // namespace

struct telnet::writeTicket {
  bool done = false;
  error_code ec;
};

struct telnet::io {
  explicit io(asio::io_context& ctx) : sock(ctx), drainTimer(ctx) {}
  tcp::socket sock;
  asio::steady_timer drainTimer;
  std::array<char, 1024> buf{};
  // One whole write at a time, the reader's answers and the caller's lines in the order given.
  struct pendingWrite {
    std::string bytes;
    std::shared_ptr<writeTicket> ticket;  // null: nobody waits for it
  };
  std::deque<pendingWrite> writes;
  Event more;     // a write queued, or the connection closed
  Event written;  // a write is over
  bool closed = false;
  bool draining = false;  // the caller is done
  clock::time_point silentBy{}, capAt{};
};

telnet::telnet(std::string ip, limits lim)
    : DataChan(ioLoop::context(), 0), ip_(std::move(ip)), lim_(lim), io_(std::make_unique<io>(ioLoop::context())) {}

telnet::~telnet() = default;

awaitable<std::shared_ptr<telnet>> telnet::New(std::string ip, std::string& err, unsigned short port, limits lim) {
  std::shared_ptr<telnet> inner(new telnet(ip, lim));
  error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (!ec) {
    const tcp::endpoint ep(addr, port);
    auto got = co_await untilDeadline(inner->io_->sock.async_connect(ep, asio::deferred), clock::now() + lim.connect);
    ec = got ? std::get<0>(*got) : error_code(asio::error::timed_out);
  }
  if (ec) {
    err = ec.message();
    inner->closeConnection();
    co_return nullptr;
  }
  spawn(reader(inner), "telnet " + ip);
  spawn(writer(inner), "telnet " + ip);
  // The caller's handle: when its last copy goes, the caller is done with the session.
  co_return std::shared_ptr<telnet>(inner.get(), [inner](telnet*) { ioLoop::post([inner] { inner->callerDone(); }); });
}

awaitable<bool> telnet::Write(std::string bytes) {
  if (broken_) co_return false;
  auto ticket = queueWrite(std::move(bytes), true);
  const error_code ec = co_await written(ticket);
  if (ec && !broken_) noteFailure(ec.message());
  co_return !ec;
}

void telnet::Close() { closeConnection(); }

void telnet::noteFailure(const std::string& reason) {
  if (failure_.empty()) failure_ = reason;
}

std::string telnet::failure() const { return failure_.empty() ? "the session ended" : failure_; }

void telnet::tellEnd(const std::string& reason) {
  noteFailure(reason);
  if (!endTold_) {
    endTold_ = true;
    logLine("telnet " + ip_ + ": " + reason);
  }
}

// ---- the reader and the writer ----

awaitable<void> telnet::reader(std::shared_ptr<telnet> self) {
  io& x = *self->io_;
  for (const auto& offer : telnetOpeningOffers()) self->queueWrite(offer, false);
  for (;;) {
    if (x.closed) co_return;
    auto [ec, n] = co_await x.sock.async_read_some(asio::buffer(x.buf), asTuple);
    if (x.closed) co_return;
    try {
      if (ec) {
        // The end of the stream after the caller is done (the switch closing after "logout") is
        // the expected end, not a failure.
        if (!x.draining) {
          const std::string what = ec == asio::error::eof ? "EOF" : ec.message();
          logLine(what);
          self->noteFailure(what);
          self->streamEnded_ = true;  // before the close, which a waiting caller sees
        }
        self->closeConnection();
        co_return;
      }
      if (x.draining) {
        // The caller is done: what the switch still sends is read and discarded until it closes
        // the connection, falls silent, or the drain limit is reached.
        x.silentBy = clock::now() + self->lim_.grace;
        self->armDrainTimer();
        continue;
      }
      telnetFiltered s = filterTelnetRead(std::string_view(x.buf.data(), n));
      if (!s.writes.empty()) {
        // The answers of one read, one after the other, in one write; nothing more is read until
        // they have gone out (a switch that asks and never reads gets no pile of answers).
        std::string answers;
        for (const auto& w : s.writes) answers += w;
        auto ticket = self->queueWrite(std::move(answers), true);
        co_await self->written(ticket);
        if (x.closed) co_return;
      }
      // The next read comes once the caller has taken the block (or is done: the block is dropped).
      if (s.handOver && !x.draining) co_await self->DataChan.async_send(error_code{}, std::move(s.block), asTuple);
    } catch (const std::exception& e) {
      logLine("telnet " + self->ip_ + ": " + e.what());
      self->closeConnection();
      co_return;
    }
  }
}

awaitable<void> telnet::writer(std::shared_ptr<telnet> self) {
  io& x = *self->io_;
  for (;;) {
    while (!x.closed && x.writes.empty()) co_await x.more.wait();
    if (x.closed) break;
    io::pendingWrite w = std::move(x.writes.front());
    x.writes.pop_front();
    auto got = co_await untilDeadline(asio::async_write(x.sock, asio::buffer(w.bytes), asio::deferred),
                                      clock::now() + self->lim_.write);
    error_code ec = got ? std::get<0>(*got) : error_code(asio::error::operation_aborted);
    if (!got) self->writeExpired();
    if (x.closed && !ec) ec = asio::error::operation_aborted;
    if (w.ticket) {
      w.ticket->done = true;
      w.ticket->ec = ec;
      x.written.notify();
    }
  }
  // Nothing more goes out: every write still waiting has failed.
  for (auto& w : x.writes)
    if (w.ticket) {
      w.ticket->done = true;
      w.ticket->ec = asio::error::bad_descriptor;
    }
  x.writes.clear();
  x.written.notify();
}

std::shared_ptr<telnet::writeTicket> telnet::queueWrite(std::string bytes, bool ticket) {
  auto t = ticket ? std::make_shared<writeTicket>() : nullptr;
  if (io_->closed) {
    if (t) {
      t->done = true;
      t->ec = asio::error::bad_descriptor;
    }
    return t;
  }
  io_->writes.push_back({std::move(bytes), t});
  io_->more.notify();
  return t;
}

awaitable<error_code> telnet::written(std::shared_ptr<writeTicket> t) {
  while (!t->done) co_await io_->written.wait();
  co_return t->ec;
}

void telnet::writeExpired() {
  if (broken_) return;
  broken_ = true;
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
  shut(DataChan);  // a block nobody took is dropped, and the reader reads on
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
  io_->drainTimer.cancel();
  if (io_->sock.is_open()) ioLoop::closeNow(io_->sock);
  shut(DataChan);
  io_->more.notify();  // the writer fails what waits; a write under way ends with the close
}

// ---- the caller's side ----

awaitable<std::optional<std::string>> telnet::Await(blockTest fits, std::string what, std::vector<std::string>* taken) {
  const std::string expired =
      "no answer from the switch within " + secondsText(lim_.wait) + " while waiting for " + what;
  co_return co_await awaitUntil(fits, what, clock::now() + lim_.wait, taken, expired);
}

awaitable<std::optional<std::string>> telnet::awaitUntil(const blockTest& fits, const std::string& what,
                                                         clock::time_point deadline, std::vector<std::string>* taken,
                                                         const std::string& expired) {
  for (;;) {
    if (broken_) co_return std::nullopt;  // logged where it happened
    auto got = co_await untilDeadline(DataChan.async_receive(asio::deferred), deadline);
    if (!got) {
      tellEnd(expired);
      co_return std::nullopt;
    }
    if (!std::get<0>(*got)) {
      std::string& block = std::get<1>(*got);
      if (taken) taken->push_back(block);
      if (fits(block)) co_return std::move(block);
      continue;
    }
    // The channel is shut: the stream ended, or the session was stopped.
    if (broken_) co_return std::nullopt;  // logged where it happened
    tellEnd(std::string("the connection ") + (streamEnded_ ? "ended" : "was stopped") + " while waiting for " + what);
    co_return std::nullopt;
  }
}

awaitable<telnet::lineResult> telnet::Command(std::string line, cliFamily family, int commands, clock::duration limit) {
  lineAnswer answer(family, commands);
  lineResult out;
  const bool sent = co_await Write(std::move(line));
  if (sent) {
    const auto deadline = clock::now() + limit;
    for (;;) {
      if (broken_) break;  // a write of the reader ran out of time: logged where it happened
      auto got = co_await untilDeadline(DataChan.async_receive(asio::deferred), deadline);
      if (!got) {
        out.how = lineResult::end::noPrompt;
        break;
      }
      if (std::get<0>(*got)) break;  // the session ended
      if (!answer.take(std::get<1>(*got))) continue;
      out.how = lineResult::end::answered;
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
  co_return out;
}

awaitable<bool> telnet::LoginTpLink(std::string user, std::string password) {
  // Each wait has its own limit; a switch that keeps asking again is stopped by the login's.
  const auto loginBy = clock::now() + lim_.login;
  const std::string what = "the privileged prompt of the login";
  const blockTest any = [](const std::string&) { return true; };
  // The switch asking for the user again after the password means it refused them: trying the
  // same password again could only lock the user out.
  bool passwordSent = false;
  for (;;) {
    const auto waitBy = clock::now() + lim_.wait;
    const std::string expired =
        loginBy < waitBy ? "no privileged prompt within " + secondsText(lim_.login) + " of login"
                         : "no answer from the switch within " + secondsText(lim_.wait) + " while waiting for " + what;
    const std::optional<std::string> block = co_await awaitUntil(any, what, std::min(waitBy, loginBy), nullptr, expired);
    if (!block) co_return false;
    const std::string& b = *block;
    std::string answer;
    if (tpLinkPrompt(b)) {
      logLine("telnet logged in");
      answer = "\r";
    } else if (b.back() == '>') {
      answer = "enable\r";
    } else if (contains(b, "Password:")) {
      answer = password + "\r";
      passwordSent = true;
    } else if (contains(b, "User:")) {
      if (passwordSent) {
        tellEnd("the switch refused the login of " + user);
        co_return false;
      }
      answer = user + "\r";
    } else if (contains(b, "**********")) {
      answer = "\r";
    } else {
      continue;
    }
    const bool written = co_await Write(std::move(answer));
    if (!written || tpLinkPrompt(b)) co_return written;
  }
}

awaitable<bool> telnet::LoginAruba() {
  struct step {
    blockTest fits;
    const char* what;
    const char* line;
  };
  const blockTest anyHash = [](const std::string& b) { return contains(b, "#"); };
  const step steps[] = {
      {[](const std::string& b) { return contains(b, "continue"); }, "\"continue\" in the login", "\n"},
      {anyHash, "the first prompt of the login", "con\r"},
      {anyHash, "the configuration prompt of the login", "cons l n\r"},
      {arubaPrompt, "the prompt after \"cons l n\" in the login", "end\r"},
      {arubaPrompt, "the prompt after \"end\" in the login", "ter l 1000 w 1920\r"},
  };
  for (const step& s : steps) {
    const std::string what = s.what;
    const std::optional<std::string> got = co_await Await(s.fits, what);
    if (!got) co_return false;
    const bool written = co_await Write(s.line);
    if (!written) co_return false;
  }
  co_return true;
}

}  // namespace kelva
