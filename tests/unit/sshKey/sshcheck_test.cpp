// The look at a switch's SSH server: its identification line read from what a server sends,
// and the looks at a fake server on loopback, once and again until it answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../loopkit.h"
#include "platform/co.h"
#include "sshKey/sshKey.h"

namespace kelva {
namespace {

using namespace std::chrono_literals;

TEST(SshIdentification, ReadFromWhatTheServerSends) {
  struct {
    std::string received;
    sshIdentification want;
    std::string line;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2\r\n", sshIdentification::found, "SSH-2.0-OpenSSH_9.2"},
      {"SSH-2.0-dropbear\n", sshIdentification::found, "SSH-2.0-dropbear"},
      {"SSH-1.99-Cisco-1.25\r\n", sshIdentification::found, "SSH-1.99-Cisco-1.25"},
      {"Welcome\r\nkeys are being made\r\nSSH-2.0-sw\r\n", sshIdentification::found, "SSH-2.0-sw"},
      {"SSH-2.0-sw", sshIdentification::incomplete, ""},
      {"", sshIdentification::incomplete, ""},
      {"SSH-1.5-old\r\n", sshIdentification::other, "SSH-1.5-old"},
      {"HTTP/1.1 400 Bad Request\r\n\r\n", sshIdentification::incomplete, ""},
      {std::string(300, 'x'), sshIdentification::other, std::string(80, 'x') + "..."},
  };
  for (const auto& c : cases) {
    std::string line;
    EXPECT_EQ(readSshIdentification(c.received, line), c.want) << c.received;
    EXPECT_EQ(line, c.line) << c.received;
  }
}

// A server on 127.0.0.1 that, from `listenAfter` on, answers each connection with `greeting`
// (nothing when empty) and then holds it until the client goes.
class FakeSsh {
 public:
  FakeSsh(std::string greeting, std::chrono::milliseconds listenAfter = 0ms) : greeting_(std::move(greeting)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Bound but not listening: a connection is refused until the server starts.
    if (listenAfter == 0ms) ::listen(lfd_, 8);
    thread_ = std::thread([this, listenAfter] {
      if (listenAfter > 0ms) {
        const auto at = std::chrono::steady_clock::now() + listenAfter;
        while (!stop_ && std::chrono::steady_clock::now() < at) std::this_thread::sleep_for(10ms);
        ::listen(lfd_, 8);
      }
      while (!stop_) {
        pollfd p{lfd_, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) continue;
        ++accepted_;
        if (!greeting_.empty()) ::send(fd, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        pollfd q{fd, POLLIN, 0};
        while (!stop_ && ::poll(&q, 1, 20) == 0) {
        }
        ::close(fd);
      }
    });
  }
  ~FakeSsh() {
    stop_ = true;
    thread_.join();
    ::close(lfd_);
  }
  unsigned short port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::string greeting_;
  int lfd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

sshProbeLimits quick() {
  sshProbeLimits l;
  l.connect = 500ms;
  l.identification = 300ms;
  l.between = 100ms;
  return l;
}

TEST(SshProbe, OneLook) {
  struct {
    const char* name;
    std::string greeting;
    bool answering;
    std::string text;
  } cases[] = {
      {"an SSH server", "SSH-2.0-KelvaTest\r\n", true, "SSH-2.0-KelvaTest"},
      {"another server", "220 ftp ready\r\nSSH-1.0-x\r\n", false, "it answered \"SSH-1.0-x\""},
      {"a silent one", "", false, "no identification line within 300 ms"},
  };
  for (const auto& c : cases) {
    FakeSsh server(c.greeting);
    const sshAnswer a = loopkit::run(probeSshServer("127.0.0.1", server.port(), quick()));
    EXPECT_EQ(a.answering, c.answering) << c.name;
    EXPECT_EQ(a.text, c.text) << c.name;
  }
}

// After an upgrade the server may first make its host key: refused connections are looked at
// again until it answers; one that never does gives the last look's words once the time is up.
TEST(SshProbe, LooksAgainUntilItAnswers) {
  {
    FakeSsh late("SSH-2.0-KelvaTest\r\n", 400ms);
    const sshAnswer a = loopkit::run(awaitSshServer("127.0.0.1", 5s, late.port(), quick()));
    EXPECT_TRUE(a.answering) << a.text;
    EXPECT_EQ(late.accepted(), 1);
  }
  FakeSsh never("", 10s);
  const auto start = std::chrono::steady_clock::now();
  const sshAnswer a = loopkit::run(awaitSshServer("127.0.0.1", 600ms, never.port(), quick()));
  EXPECT_FALSE(a.answering);
  EXPECT_EQ(a.text, "Connection refused");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms) << "looked again until the time was up";
  EXPECT_EQ(never.accepted(), 0);
}

}  // namespace
}  // namespace kelva
