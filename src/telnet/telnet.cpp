// The telnet session: connection, reader task, writes and the login dialogues.
#include "telnet/telnet.h"

#include <array>
#include <boost/asio.hpp>
#include <thread>

#include "platform/deadline.h"
#include "platform/log.h"

namespace kelva {

namespace asio = boost::asio;
using asio::ip::tcp;

struct telnet::conn_t {
  asio::io_context ctx;  // private: only the reader (and New) run it
  tcp::socket sock{ctx};
};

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

telnet::telnet(std::string ip, limits lim) : ip_(std::move(ip)), lim_(lim), conn(std::make_unique<conn_t>()) {}

telnet::~telnet() = default;

std::shared_ptr<telnet> telnet::New(const std::string& ip, std::string& err, unsigned short port, limits lim) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) {
    err = ec.message();
    return nullptr;
  }
  std::shared_ptr<telnet> inner(new telnet(ip, lim));
  auto& sock = inner->conn->sock;
  withDeadline(sock, clock::now() + lim.connect, ec,
               [&](auto handler) { sock.async_connect(tcp::endpoint(addr, port), [handler](auto e) { handler(e, 0); }); });
  if (!ec) sock.native_non_blocking(true, ec);
  if (ec) {
    err = ec.message();
    return nullptr;
  }
  // From here on the socket's state is touched by nothing but reads (reader) and writes and the
  // final close (under writeMu_), so the caller's writes may run beside the reader's reads.
  std::thread(reader, inner).detach();
  // The caller's handle: when its last copy goes, the caller is done with the session.
  return std::shared_ptr<telnet>(inner.get(), [inner](telnet* t) {
    t->quit.close();
    t->DataChan.close();
    t->CloseChan.close();
  });
}

void telnet::Write(std::string_view bytes) {
  std::lock_guard lk(writeMu_);
  boost::system::error_code ec;
  asio::write(conn->sock, asio::buffer(bytes.data(), bytes.size()), ec);
}

void telnet::closeConn() {
  std::lock_guard lk(writeMu_);
  boost::system::error_code ec;
  conn->sock.shutdown(tcp::socket::shutdown_both, ec);
  conn->sock.close(ec);
}

void telnet::reader(std::shared_ptr<telnet> self) {
  for (const auto& offer : telnetOpeningOffers()) self->Write(offer);
  auto& sock = self->conn->sock;
  std::array<char, 1024> buf;
  bool draining = false;
  clock::time_point graceEnd{};
  for (;;) {
    if (!draining && self->quit.closed()) {
      // The caller is done: what the switch still sends is discarded until it closes the
      // connection or the grace period has passed.
      draining = true;
      graceEnd = clock::now() + self->lim_.grace;
    }
    const auto deadline = draining ? graceEnd : clock::now() + kReaderSlice;
    boost::system::error_code ec;
    std::size_t n = withDeadline(sock, deadline, ec, [&](auto handler) { sock.async_read_some(asio::buffer(buf), handler); });
    if (ec == asio::error::timed_out && clock::now() >= deadline) {
      if (draining) break;
      continue;
    }
    if (ec) {
      // The end of the stream after the caller is done (the switch closing after "logout") is
      // the expected end, not a failure.
      if (!draining && !self->quit.closed()) {
        logLine(ec == asio::error::eof ? "EOF" : ec.message());
        // A caller waiting for output learns at once that no more will come.
        self->DataChan.close();
        self->CloseChan.send(true);  // until taken, or until the caller is done
      }
      break;
    }
    if (draining) continue;
    telnetScan s = scanTelnetRead(std::string_view(buf.data(), n));
    for (const auto& w : s.writes) self->Write(w);
    // A failed hand-over means the caller is done: the block is dropped.
    if (s.handOver) self->DataChan.send(std::move(s.block));
  }
  self->closeConn();
}

std::optional<std::string> telnet::Await(const std::function<bool(const std::string&)>& fits, std::string_view what,
                                         std::vector<std::string>* taken) {
  return awaitUntil(fits, what, clock::now() + lim_.wait, taken);
}

std::optional<std::string> telnet::awaitUntil(const std::function<bool(const std::string&)>& fits,
                                              std::string_view what, clock::time_point deadline,
                                              std::vector<std::string>* taken) {
  for (;;) {
    std::optional<std::string> block;
    switch (DataChan.recvFor(block, deadline - clock::now())) {
      case ChanStatus::ok:
        if (taken) taken->push_back(*block);
        if (fits(*block)) return block;
        continue;
      case ChanStatus::timeout:
        logLine("telnet " + ip_ + ": no answer from the switch within " + secondsText(lim_.wait) +
                " while waiting for " + std::string(what));
        return std::nullopt;
      case ChanStatus::closed: {
        std::optional<bool> ended;
        CloseChan.recvFor(ended, lim_.wait);
        logLine("telnet " + ip_ + ": the connection " + (ended ? "ended" : "was stopped") + " while waiting for " +
                std::string(what));
        return std::nullopt;
      }
    }
  }
}

bool telnet::LoginTpLink(const std::string& user, const std::string& password) {
  // One time limit for the whole dialogue: a switch that keeps asking again ends it too.
  const auto deadline = clock::now() + lim_.wait;
  for (;;) {
    auto block = awaitUntil([](const std::string&) { return true; }, "the privileged prompt of the login", deadline);
    if (!block) return false;
    const std::string& b = *block;
    if (tpLinkPrompt(b)) {
      logLine("telnet logged in");
      Write("\r");
      return true;
    }
    if (b.back() == '>')
      Write("enable\r");
    else if (contains(b, "Password:"))
      Write(password + "\r");
    else if (contains(b, "User:"))
      Write(user + "\r");
    else if (contains(b, "**********"))
      Write("\r");
  }
}

bool telnet::LoginAruba() {
  auto anyHash = [](const std::string& b) { return contains(b, "#"); };
  if (!Await([](const std::string& b) { return contains(b, "continue"); }, "\"continue\" in the login")) return false;
  Write("\n");
  if (!Await(anyHash, "the first prompt of the login")) return false;
  Write("con\r");
  if (!Await(anyHash, "the configuration prompt of the login")) return false;
  Write("cons l n\r");
  if (!Await(arubaPrompt, "the prompt after \"cons l n\" in the login")) return false;
  Write("end\r");
  if (!Await(arubaPrompt, "the prompt after \"end\" in the login")) return false;
  Write("ter l 1000 w 1920\r");
  return true;
}

}  // namespace kelva
