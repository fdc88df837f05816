// The telnet session: connection, reader task, writes and the login dialogues.
#include "telnet/telnet.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/log.h"
#include "platform/task.h"

namespace kelva {

namespace {

// How often the reader looks at `quit` while the switch is silent.
constexpr auto kReaderSlice = std::chrono::milliseconds(100);

std::string secondsText(telnet::clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

}  // namespace

telnet::telnet(std::string ip, limits lim) : ip_(std::move(ip)), lim_(lim) {}

telnet::~telnet() = default;

std::shared_ptr<telnet> telnet::New(const std::string& ip, std::string& err, unsigned short port, limits lim) {
  std::shared_ptr<telnet> inner(new telnet(ip, lim));
  if (auto r = inner->conn_.connect(ip, port, clock::now() + lim.connect); !r) {
    err = r.error;
    return nullptr;
  }
  try {
    startDetached([inner] { reader(inner); });
  } catch (const std::system_error& e) {
    err = e.what();
    inner->conn_.close();
    return nullptr;
  }
  // The caller's handle: when its last copy goes, the caller is done with the session.
  return std::shared_ptr<telnet>(inner.get(), [inner](telnet* t) {
    t->quit.close();
    t->DataChan.close();
    t->CloseChan.close();
  });
}

bool telnet::Write(std::string_view bytes) {
  const auto deadline = clock::now() + lim_.write;
  {
    std::unique_lock lk(writeMu_);
    if (!writeDone_.wait_until(lk, deadline, [&] { return !writing_; })) {
      lk.unlock();
      // The write before this one is stuck as well.
      writeExpired();
      return false;
    }
    if (broken_) return false;
    writing_ = true;
  }
  const SockResult r = conn_.send(bytes, deadline);
  {
    std::lock_guard lk(writeMu_);
    writing_ = false;
  }
  writeDone_.notify_all();
  if (r.kind == SockResult::timedOut) {
    writeExpired();
    return false;
  }
  if (!r) noteFailure(r.error);
  return static_cast<bool>(r);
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

void telnet::writeExpired() {
  if (broken_.exchange(true)) return;
  // Once the caller is done (its wait ran out, say), the dialogue's end has been told already.
  if (!quit.closed()) tellEnd("the switch took no data for " + secondsText(lim_.write) + ", connection closed");
  conn_.close();
  // A caller waiting for output ends at once.
  DataChan.close();
}

void telnet::reader(std::shared_ptr<telnet> self) {
  runGuarded("telnet " + self->ip_, [&] { self->readLoop(); });
  self->conn_.close();
  self->DataChan.close();
  self->CloseChan.close();
}

void telnet::readLoop() {
  for (const auto& offer : telnetOpeningOffers()) {
    Write(offer);
    if (broken_) return;
  }
  std::array<char, 1024> buf;
  bool draining = false;
  clock::time_point silentBy{}, capAt{};
  for (;;) {
    if (!draining && quit.closed()) {
      // The caller is done: what the switch still sends is read and discarded until it closes
      // the connection, falls silent, or the drain limit is reached.
      draining = true;
      capAt = clock::now() + lim_.drainCap;
      silentBy = clock::now() + lim_.grace;
    }
    const auto deadline = draining ? std::min(silentBy, capAt) : clock::now() + kReaderSlice;
    const SockResult r = conn_.receive(buf.data(), buf.size(), deadline);
    if (broken_) return;
    if (r.kind == SockResult::timedOut) {
      if (!draining) continue;
      if (capAt <= silentBy)
        logLine("telnet " + ip_ + ": the switch was still sending " + secondsText(lim_.drainCap) +
                " after the end of the dialogue, connection closed");
      return;
    }
    if (!r) {
      // The end of the stream after the caller is done (the switch closing after "logout") is
      // the expected end, not a failure.
      if (!draining && !quit.closed()) {
        logLine(r.error);
        noteFailure(r.error);
        // A caller waiting for output learns at once that no more will come.
        DataChan.close();
        CloseChan.send(true);  // until taken, or until the caller is done
      }
      return;
    }
    if (draining) {
      silentBy = clock::now() + lim_.grace;
      continue;
    }
    telnetScan s = scanTelnetRead(std::string_view(buf.data(), r.n));
    if (!s.writes.empty()) {
      // The answers of one read, one after the other, in one write.
      std::string answers;
      for (const auto& w : s.writes) answers += w;
      Write(answers);
      if (broken_) return;
    }
    // A failed hand-over means the caller is done: the block is dropped.
    if (s.handOver) DataChan.send(std::move(s.block));
  }
}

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
    switch (DataChan.recvFor(block, deadline - clock::now())) {
      case ChanStatus::ok:
        if (taken) taken->push_back(*block);
        if (fits(*block)) return block;
        continue;
      case ChanStatus::timeout:
        tellEnd(expired);
        return std::nullopt;
      case ChanStatus::closed: {
        if (broken_) return std::nullopt;
        std::optional<bool> ended;
        CloseChan.recvFor(ended, lim_.wait);
        tellEnd(std::string("the connection ") + (ended ? "ended" : "was stopped") + " while waiting for " +
                std::string(what));
        return std::nullopt;
      }
    }
  }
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
