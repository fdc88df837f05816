// The session against a fake switch on loopback: offers, logins, the CLI notice, time limits,
// the end of the stream, a switch that takes no data, and the reader's end once the caller is
// done.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "telnet/telnet.h"

namespace kelva {
namespace {

using namespace std::chrono_literals;

// One listening socket on 127.0.0.1 and the one connection it accepts. Reads wait at most
// `ms`; they give what arrived so far, so a test fails instead of hanging.
class FakeSwitch {
 public:
  // `receiveBuffer`: the connection's receive buffer in bytes (0: the system's default).
  explicit FakeSwitch(int receiveBuffer = 0) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer) ::setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeSwitch() {
    if (fd_ >= 0) ::close(fd_);
    if (lfd_ >= 0) ::close(lfd_);
  }
  unsigned short port() const { return port_; }
  // Closes the listening socket: later connections are refused.
  void stopListening() {
    ::close(lfd_);
    lfd_ = -1;
  }

  bool accept(int ms = 5000) {
    pollfd p{lfd_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return false;
    fd_ = ::accept(lfd_, nullptr, nullptr);
    return fd_ >= 0;
  }
  void send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // Sends without waiting; false when the connection is gone.
  bool trySend(const std::string& s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
  }
  // Whether the peer has ended the connection, looked at without waiting and without taking data.
  bool peerEnded() {
    char c;
    const ssize_t k = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return k == 0 || (k < 0 && errno != EAGAIN);
  }
  // Reads until `n` bytes have come or `ms` passed.
  std::string read(std::size_t n, int ms = 5000) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) != 1) break;
      char buf[4096];
      ssize_t k = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (k <= 0) break;
      out.append(buf, static_cast<std::size_t>(k));
    }
    return out;
  }
  // Whether the peer closes the connection within `ms`; data on the way is read and dropped.
  bool seesEnd(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
      char buf[256];
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }
  void closeConn() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int lfd_ = -1, fd_ = -1;
  unsigned short port_ = 0;
};

std::string offers() {
  std::string all;
  for (const auto& o : telnetOpeningOffers()) all += o;
  return all;
}

telnetLimits shortLimits() {
  telnetLimits l;
  l.wait = 400ms;
  l.login = 800ms;
  l.grace = 300ms;
  return l;
}

struct Connected {
  FakeSwitch sw;
  std::shared_ptr<telnet> t;
  explicit Connected(telnetLimits lim = telnetLimits(), int receiveBuffer = 0) : sw(receiveBuffer) {
    std::string err;
    t = telnet::New("127.0.0.1", err, sw.port(), lim);
    EXPECT_TRUE(t) << err;
    EXPECT_TRUE(sw.accept());
    EXPECT_EQ(sw.read(21), offers());
  }
};

TEST(TelnetSession, RefusedConnectionGivesTheError) {
  FakeSwitch sw;
  const unsigned short port = sw.port();
  sw.stopListening();
  std::string err;
  auto t = telnet::New("127.0.0.1", err, port);
  EXPECT_FALSE(t);
  EXPECT_EQ(err, "Connection refused");
}

TEST(TelnetSession, NegotiationAnsweredAndBlocksHandedOverInOrder) {
  Connected c;
  c.sw.send(std::string("\xFF\xFD\x1F", 3));
  EXPECT_EQ(c.sw.read(9), std::string("\xFF\xFA\x1F\x7F\x7F\x7F\x7F\xFF\xF0", 9));
  c.sw.send("first");
  auto b1 = c.t->DataChan.recv();
  c.sw.send("second");
  auto b2 = c.t->DataChan.recv();
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(*b1, "first");
  EXPECT_EQ(*b2, "second");
}

TEST(TelnetSession, CliNoticeAnsweredWithReturnAndNeverHandedOver) {
  Connected c;
  c.sw.send("Press any key, the CLI by now");
  EXPECT_EQ(c.sw.read(1), "\r");
  c.sw.send("switch#");
  auto b = c.t->Await([](const std::string& s) { return s.back() == '#'; }, "the prompt");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "switch#");
}

TEST(TelnetSession, TpLinkLoginAnswersEachQuestion) {
  Connected c;
  auto done = std::async(std::launch::async, [&] { return c.t->LoginTpLink("TManager", "pw 1"); });
  c.sw.send("*************************\r\nWelcome\r\n**********");
  EXPECT_EQ(c.sw.read(1), "\r");
  c.sw.send("User:");
  EXPECT_EQ(c.sw.read(9), "TManager\r");
  c.sw.send("Password:");
  EXPECT_EQ(c.sw.read(5), "pw 1\r");
  c.sw.send("Password: wrong\r\nT2500G>");  // ends with the unprivileged prompt: enable, no password
  EXPECT_EQ(c.sw.read(7), "enable\r");
  c.sw.send("Password:");
  EXPECT_EQ(c.sw.read(5), "pw 1\r");
  c.sw.send("noise that is ignored");
  c.sw.send("T2500G#");
  EXPECT_EQ(c.sw.read(1), "\r");
  EXPECT_TRUE(done.get());
}

TEST(TelnetSession, TpLinkLoginAtThePromptSendsNoCredentials) {
  Connected c;
  c.sw.send("T2500G#");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(c.t->LoginTpLink("TManager", "secret"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(" telnet logged in\n"), std::string::npos);
  EXPECT_EQ(c.sw.read(1), "\r");
  EXPECT_EQ(c.sw.read(1, 200), "");
}

TEST(TelnetSession, ArubaLoginWaitsForEachPrompt) {
  Connected c;
  auto done = std::async(std::launch::async, [&] { return c.t->LoginAruba(); });
  c.sw.send("Press any key to continue");
  EXPECT_EQ(c.sw.read(1), "\n");
  c.sw.send("HP-2530# ");
  EXPECT_EQ(c.sw.read(4), "con\r");
  c.sw.send("HP-2530(config)# ");
  EXPECT_EQ(c.sw.read(9), "cons l n\r");
  c.sw.send("HP-2530(config)#");  // no byte after "#": not yet the prompt
  EXPECT_EQ(c.sw.read(4, 300), "");
  c.sw.send("HP-2530(config)# ");
  EXPECT_EQ(c.sw.read(4), "end\r");
  c.sw.send("HP-2530# ");
  EXPECT_EQ(c.sw.read(18), "ter l 1000 w 1920\r");
  EXPECT_TRUE(done.get());
}

// A line of a dialogue: written whole, its answer taken up to the prompt that ends it and read
// for the CLI's error forms; the limit passing and the switch ending the connection end it with
// words, and nothing is logged but the stream's end.
TEST(TelnetSession, CommandTakesTheAnswerToItsLine) {
  using end = telnet::lineResult::end;
  struct {
    const char* name;
    std::vector<std::string> answer;  // sent piece by piece; "" ends the connection
    end how;
    std::optional<std::string> error;
    const char* why;
  } cases[] = {
      {"taken", {"\r\n", "sw(config)#"}, end::answered, std::nullopt, ""},
      {"refused", {"\r\nError: Bad command\r\n", "\r\nsw(config)#"}, end::answered, "Error: Bad command", ""},
      {"no prompt", {"\r\nStart to save user config......"}, end::noPrompt, std::nullopt, "no prompt within 400 ms"},
      {"hung up", {"\r\nbye", ""}, end::ended, std::nullopt, "the switch ended the connection"},
  };
  for (const auto& c : cases) {
    Connected conn(shortLimits());
    testing::internal::CaptureStderr();
    auto got = std::async(std::launch::async, [&] { return conn.t->Command("vl 255\r", cliFamily::tpLink, 1, 400ms); });
    EXPECT_EQ(conn.sw.read(7), "vl 255\r") << c.name;
    std::string sent;
    for (const auto& piece : c.answer) {
      if (piece.empty()) {
        conn.sw.closeConn();
        break;
      }
      conn.sw.send(piece);
      sent += piece;
      std::this_thread::sleep_for(20ms);  // separate reads, as a switch's output comes
    }
    const telnet::lineResult r = got.get();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.how, c.how) << c.name;
    EXPECT_EQ(r.text, sent) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.why, c.why) << c.name;
    EXPECT_EQ(log.find("telnet 127.0.0.1"), std::string::npos) << c.name << ": " << log;
  }
}

TEST(TelnetSession, WaitEndsAtTheTimeLimitWithOneLogLine) {
  Connected c(shortLimits());
  testing::internal::CaptureStderr();
  auto b = c.t->Await([](const std::string& s) { return s.back() == '#'; }, "the prompt");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(b);
  EXPECT_NE(log.find(" telnet 127.0.0.1: no answer from the switch within 400 ms while waiting for the prompt\n"),
            std::string::npos)
      << log;
}

// Each wait of the login has the wait limit: a login whose steps together take longer than one
// wait limit, each step well within it, goes through.
TEST(TelnetSession, TpLinkLoginLimitIsPerWait) {
  telnetLimits lim;
  lim.wait = 1500ms;
  Connected c(lim);
  auto done = std::async(std::launch::async, [&] { return c.t->LoginTpLink("TManager", "pw"); });
  const std::pair<const char*, std::string> steps[] = {
      {"User:", "TManager\r"}, {"Password:", "pw\r"}, {"T2500G>", "enable\r"}, {"T2500G#", "\r"}};
  for (const auto& [ask, answer] : steps) {
    std::this_thread::sleep_for(600ms);
    c.sw.send(ask);
    EXPECT_EQ(c.sw.read(answer.size()), answer);
  }
  EXPECT_TRUE(done.get());
}

// A switch that keeps asking again is stopped by the login's own limit.
TEST(TelnetSession, LoginThatKeepsAskingEndsAtTheLoginLimit) {
  Connected c(shortLimits());
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop) {
      c.sw.send("Password:");
      c.sw.read(4, 100);
    }
  });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(c.t->LoginTpLink("TManager", "pw"));
  const std::string log = testing::internal::GetCapturedStderr();
  stop = true;
  asker.join();
  EXPECT_NE(log.find(" telnet 127.0.0.1: no privileged prompt within 800 ms of login\n"), std::string::npos) << log;
}

// A switch that floods option requests and never reads: the reader's answers fill the
// connection, the write limit ends the session with one log line, and the caller's write and
// wait end with it.
TEST(TelnetSession, SwitchThatTakesNoDataEndsTheSessionAtTheWriteLimit) {
  telnetLimits lim;
  lim.write = 500ms;
  lim.wait = 60s;  // the wait must end through the ended session
  Connected c(lim, 4096);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string doNaws;
    for (int i = 0; i < 4096; ++i) doNaws += "\xFF\xFD\x1F";
    while (!stop && c.sw.trySend(doNaws)) std::this_thread::sleep_for(1ms);
  });
  testing::internal::CaptureStderr();
  const bool written = c.t->Write("con\r");
  // The flood's sequences cut by a read's end come through as data: none of it is a prompt.
  auto block = c.t->Await([](const std::string&) { return false; }, "the prompt");
  const bool writtenAfter = c.t->Write("end\r");
  const std::string log = testing::internal::GetCapturedStderr();
  stop = true;
  flood.join();
  EXPECT_FALSE(block);
  EXPECT_FALSE(writtenAfter);
  (void)written;  // it may have gone out before the connection filled up
  const std::string line = " telnet 127.0.0.1: the switch took no data for 500 ms, connection closed\n";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_TRUE(c.sw.seesEnd(10000));
}

TEST(TelnetSession, EndOfStreamLoggedAndTheWaitEnds) {
  Connected c;  // a 10 s limit: the wait must end through the closed stream
  testing::internal::CaptureStderr();
  c.sw.send("partial output");
  c.sw.closeConn();
  auto b = c.t->Await([](const std::string& s) { return s.back() == '#'; }, "the prompt");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(b);
  EXPECT_NE(log.find(" EOF\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" telnet 127.0.0.1: the connection ended while waiting for the prompt\n"), std::string::npos) << log;
}

TEST(TelnetSession, ReaderClosesAfterTheGracePeriodOnceTheCallerIsDone) {
  Connected c(shortLimits());
  c.t->Write("logout\r");
  EXPECT_EQ(c.sw.read(7), "logout\r");
  c.t.reset();                 // the caller is done
  c.sw.send("Bye\r\n");        // discarded, nobody waits for it
  EXPECT_TRUE(c.sw.seesEnd(5000));
}

TEST(TelnetSession, ReaderBlockedOnAHandOverEndsOnceTheCallerIsDone) {
  Connected c(shortLimits());
  c.sw.send("a block nobody takes");
  c.sw.read(1, 200);
  c.t.reset();
  EXPECT_TRUE(c.sw.seesEnd(5000));
}

// A switch still printing after the caller's last line (saving its configuration, say): the
// connection stays open while it prints, and ends only after it has fallen silent.
TEST(TelnetSession, ConnectionStaysOpenWhileTheSwitchStillPrints) {
  telnetLimits lim;
  lim.grace = 1s;
  Connected c(lim);
  c.t->Write("logout\r");
  EXPECT_EQ(c.sw.read(7), "logout\r");
  c.t.reset();  // the caller is done
  bool endedWhilePrinting = false;
  const auto printUntil = std::chrono::steady_clock::now() + 3s;  // three times the silence
  int lines = 0;
  while (std::chrono::steady_clock::now() < printUntil) {
    endedWhilePrinting = endedWhilePrinting || c.sw.peerEnded();
    ASSERT_TRUE(c.sw.trySend("Saving user config " + std::to_string(lines++) + "\r\n")) << "after " << lines << " lines";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(endedWhilePrinting);
  EXPECT_FALSE(c.sw.peerEnded());  // nor right after the last line
  EXPECT_TRUE(c.sw.seesEnd(30000));
}

// A switch that never stops printing: the drain limit ends the connection, with one line.
TEST(TelnetSession, DrainLimitEndsASwitchThatNeverStops) {
  telnetLimits lim;
  lim.grace = 500ms;
  lim.drainCap = 1s;
  Connected c(lim);
  testing::internal::CaptureStderr();
  c.t.reset();
  while (!c.sw.peerEnded()) {
    if (!c.sw.trySend("more\r\n")) break;
    std::this_thread::sleep_for(50ms);
  }
  // The line is logged before the connection is closed.
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" telnet 127.0.0.1: the switch was still sending 1 s after the end of the dialogue, connection closed\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kelva
