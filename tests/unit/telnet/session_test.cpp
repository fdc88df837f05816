// The session against a fake switch on loopback: offers, logins, the CLI notice, time limits,
// the end of the stream, and the reader's end once the caller is done.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "telnet/telnet.h"

namespace kelva {
namespace {

using namespace std::chrono_literals;

// One listening socket on 127.0.0.1 and the one connection it accepts. Reads wait at most
// `ms`; they give what arrived so far, so a test fails instead of hanging.
class FakeSwitch {
 public:
  FakeSwitch() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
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
  l.grace = 300ms;
  return l;
}

struct Connected {
  FakeSwitch sw;
  std::shared_ptr<telnet> t;
  explicit Connected(telnetLimits lim = telnetLimits()) {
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

TEST(TelnetSession, LoginThatKeepsAskingEndsAtTheTimeLimit) {
  Connected c(shortLimits());
  std::atomic<bool> stop{false};
  std::thread asker([&] {
    while (!stop) {
      c.sw.send("Password:");
      c.sw.read(4, 100);
    }
  });
  EXPECT_FALSE(c.t->LoginTpLink("TManager", "pw"));
  stop = true;
  asker.join();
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

}  // namespace
}  // namespace kelva
