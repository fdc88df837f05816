// tftpPut on the loop against a fake boot loader on loopback: the paths that need no long waits (the 5 s
// ends of a transfer are the end-to-end suites' part).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "../loopkit.h"
#include "frmw/tftp.h"

namespace kelva {
namespace {

using namespace std::string_literals;

const std::string kWrq = "\0\x02" "firmware\0" "octet\0"s;

std::string ack(unsigned block) { return "\0\x04"s + char(block >> 8) + char(block & 0xFF); }
std::string error(unsigned code, const std::string& text) { return "\0\x05"s + char(code >> 8) + char(code & 0xFF) + text + '\0'; }

int udpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  timeval tv{10, 0};  // the fake never waits for ever
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

unsigned short portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A boot loader on 127.0.0.1 that records every datagram and answers through `script`, which
// sees the datagram and its index and calls `reply` (or `replyFromOtherPort`) as it likes.
// It stops when told to (stop(), before its record is read) or after 10 s of silence.
struct fakeLoader {
  int fd = udpSocket();
  int other = udpSocket();
  std::vector<std::string> got;
  sockaddr_in peer{};
  std::function<void(fakeLoader&, const std::string&, size_t)> script;
  std::thread th;

  explicit fakeLoader(std::function<void(fakeLoader&, const std::string&, size_t)> s) : script(std::move(s)) {
    th = std::thread([this] {
      char buf[2048];
      while (true) {
        socklen_t len = sizeof peer;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n <= 0) return;  // shut down
        std::string d(buf, static_cast<size_t>(n));
        got.push_back(d);
        script(*this, d, got.size() - 1);
      }
    });
  }
  ~fakeLoader() {
    stop();
    ::close(fd);
    ::close(other);
  }
  void stop() {
    if (!th.joinable()) return;
    ::shutdown(fd, SHUT_RDWR);
    th.join();
  }
  unsigned short port() const { return portOf(fd); }
  void reply(const std::string& d) { ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer); }
  void replyFromOtherPort(const std::string& d) {
    ::sendto(other, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
  // The data packets received, in order.
  std::vector<std::string> data() const {
    std::vector<std::string> out;
    for (auto& d : got)
      if (d.size() >= 4 && d[0] == 0 && d[1] == 3) out.push_back(d);
    return out;
  }
  size_t requests() const {
    size_t n = 0;
    for (auto& d : got) n += d == kWrq;
    return n;
  }
};

unsigned blockOf(const std::string& d) { return static_cast<unsigned char>(d[2]) << 8 | static_cast<unsigned char>(d[3]); }

// Acknowledges the write request with block 0 and every data block with its number.
void plainAcks(fakeLoader& f, const std::string& d, size_t) { f.reply(d == kWrq ? ack(0) : ack(blockOf(d))); }

// Runs tftpPut; returns the result, the counts reported and the log lines
// (without time stamps).
struct putResult {
  bool ok;
  int resent;
  std::vector<int> progress;
  std::vector<std::string> log;
};
putResult put(const std::string& image, const std::string& ip, unsigned short port, bool resend = true) {
  putResult r{};
  std::istringstream in(image);
  testing::internal::CaptureStderr();
  const TftpOutcome t = loopkit::run(tftpPutPort(in, ip, port, [&](int n) { r.progress.push_back(n); }, resend));
  r.ok = t.ok;
  r.resent = t.resent;
  std::istringstream log(testing::internal::GetCapturedStderr());
  for (std::string line; std::getline(log, line);) r.log.push_back(line.size() > 20 ? line.substr(20) : "");
  return r;
}

std::string imageOf(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 + i / 256));
  return s;
}

struct sizeCase {
  size_t size;
  std::vector<int> blocks;
};

TEST(TftpPut, BlocksAndProgress) {
  const sizeCase cases[] = {
      {1300, {512, 512, 276}},
      {1024, {512, 512, 0}},  // a whole multiple of 512 ends with an empty block
      {512, {512, 0}},
      {0, {0}},
      {5000, {512, 512, 512, 512, 512, 512, 512, 512, 512, 392}},
  };
  for (const auto& c : cases) {
    fakeLoader f(plainAcks);
    const std::string image = imageOf(c.size);
    auto r = put(image, "127.0.0.1", f.port());
    f.stop();
    EXPECT_TRUE(r.ok) << c.size;
    EXPECT_EQ(r.progress, c.blocks) << c.size;
    EXPECT_EQ(r.log, std::vector<std::string>{"Frmw Update: Success"}) << c.size;
    ASSERT_EQ(f.got.at(0), kWrq);
    EXPECT_EQ(f.requests(), 1u);
    auto data = f.data();
    ASSERT_EQ(data.size(), c.blocks.size()) << c.size;
    std::string sent;
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(blockOf(data[i]), i + 1);
      EXPECT_EQ(data[i].size(), 4u + c.blocks[i]);
      sent += data[i].substr(4);
    }
    EXPECT_EQ(sent, image) << c.size;
  }
}

// Answers that are not acknowledgements are passed over; late and repeated acknowledgements
// are read and passed over, and never make a block go out again; datagrams from another port
// never arrive.
TEST(TftpPut, PassesOverStrayAnswers) {
  fakeLoader f([](fakeLoader& loader, const std::string& d, size_t i) {
    if (i == 0) {
      loader.reply("\0\x03\0\x01"s);  // not an acknowledgement: a second request follows, silently
      return;
    }
    if (d == kWrq) {
      loader.replyFromOtherPort(error(2, "Access violation"));  // would end the transfer if read
      loader.reply(ack(7));                                      // any block number accepts the request
      return;
    }
    const unsigned b = blockOf(d);
    if (b == 2) {
      loader.reply(ack(1));             // late repeat
      loader.reply("\x04"s);            // too short to classify
      loader.reply("\0\x06\0\x02"s);    // another opcode
      loader.reply(ack(0x0104));        // someone else's block
    }
    if (b == 3) loader.replyFromOtherPort(ack(3));  // must not count
    loader.reply(ack(b));
  });
  const std::string image = imageOf(1300);
  auto r = put(image, "127.0.0.1", f.port());
  f.stop();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.resent, 0);
  EXPECT_EQ(r.progress, (std::vector<int>{512, 512, 276}));
  EXPECT_EQ(r.log, std::vector<std::string>{"Frmw Update: Success"});
  EXPECT_EQ(f.requests(), 2u);
  auto data = f.data();
  ASSERT_EQ(data.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(blockOf(data[i]), i + 1);
}

struct errorCase {
  const char* what;
  size_t atIndex;  // which datagram the error answers: 0 the write request, 2 the second block
  std::string packet;
  std::string line;
  std::vector<int> progress;
  size_t blocksSent;
};

TEST(TftpPut, ErrorPackets) {
  const errorCase cases[] = {
      {"write request refused", 0, error(2, "Access violation"), "TFTP Error 2: Access violation", {}, 0},
      {"during the data", 2, error(1, "File not found"), "TFTP Error 1: File not found", {512}, 2},
      {"no closing zero", 2, "\0\x05\x01\x00" "Disk full"s, "TFTP Error 256: Disk full", {512}, 2},
      {"bare opcode", 0, "\0\x05"s, "TFTP Error 0: ", {}, 0},
  };
  for (const auto& c : cases) {
    fakeLoader f([&](fakeLoader& loader, const std::string& d, size_t i) {
      if (i == c.atIndex) {
        loader.reply(c.packet);
        loader.reply(d == kWrq ? ack(0) : ack(blockOf(d)));  // too late: the transfer has ended
      } else {
        plainAcks(loader, d, i);
      }
    });
    auto r = put(imageOf(1300), "127.0.0.1", f.port());
    f.stop();
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.log, std::vector<std::string>{c.line}) << c.what;
    EXPECT_EQ(r.progress, c.progress) << c.what;
    EXPECT_EQ(f.data().size(), c.blocksSent) << c.what;
    EXPECT_EQ(f.requests(), 1u) << c.what;
  }
}

// Datagrams lost on the way: the block in flight goes out again, same number and bytes, and
// the count of blocks sent again reaches the log. `lose` says how many times each block's data
// (or its acknowledgement) goes missing. Block 1 has no round trip to go by yet (1 s); later
// blocks are sent again after the floor of 100 ms.
TEST(TftpPut, SendsTheBlockInFlightAgain) {
  struct lossCase {
    const char* what;
    unsigned block;
    int dataLost;
    int ackLost;
    size_t size;
    std::vector<unsigned> sent;  // block numbers as they arrived
    std::string line;
  };
  const lossCase cases[] = {
      {"a lost block", 2, 1, 0, 1300, {1, 2, 2, 3}, "Frmw Update: Success (1 block sent again)"},
      {"a lost acknowledgement", 2, 0, 1, 1300, {1, 2, 2, 3}, "Frmw Update: Success (1 block sent again)"},
      {"the same block lost three times", 3, 3, 0, 1300, {1, 2, 3, 3, 3, 3}, "Frmw Update: Success (3 blocks sent again)"},
      {"the first block, before any round trip", 1, 1, 0, 600, {1, 1, 2}, "Frmw Update: Success (1 block sent again)"},
      {"the empty last block's acknowledgement", 3, 0, 1, 1024, {1, 2, 3, 3}, "Frmw Update: Success (1 block sent again)"},
  };
  for (const auto& c : cases) {
    int dataLost = 0, ackLost = 0;
    fakeLoader f([&](fakeLoader& loader, const std::string& d, size_t i) {
      if (d != kWrq && blockOf(d) == c.block) {
        if (dataLost < c.dataLost) {
          ++dataLost;
          return;
        }
        if (ackLost < c.ackLost) {
          ++ackLost;
          return;
        }
      }
      plainAcks(loader, d, i);
    });
    const std::string image = imageOf(c.size);
    auto r = put(image, "127.0.0.1", f.port());
    f.stop();
    EXPECT_TRUE(r.ok) << c.what;
    EXPECT_EQ(r.resent, static_cast<int>(c.sent.size()) - static_cast<int>(r.progress.size())) << c.what;
    EXPECT_EQ(r.log, std::vector<std::string>{c.line}) << c.what;
    std::vector<int> blocks;
    for (size_t at = 0; at <= c.size; at += 512) blocks.push_back(static_cast<int>(std::min<size_t>(512, c.size - at)));
    EXPECT_EQ(r.progress, blocks) << c.what << ": each block counted once, when acknowledged";
    std::vector<unsigned> numbers;
    for (const auto& d : f.data()) {
      numbers.push_back(blockOf(d));
      const size_t at = (blockOf(d) - 1) * 512;
      EXPECT_EQ(d.substr(4), image.substr(at, 512)) << c.what << ", block " << blockOf(d);
    }
    EXPECT_EQ(numbers, c.sent) << c.what;
  }
}

// Nobody at the port: every read fails at once. Three requests, then the first block all the
// same, whose failed read ends the transfer.
TEST(TftpPut, NobodyListening) {
  int fd = udpSocket();
  const unsigned short port = portOf(fd);
  ::close(fd);
  auto r = put(imageOf(1300), "127.0.0.1", port);
  EXPECT_FALSE(r.ok);
  const std::string refused = std::error_code(ECONNREFUSED, std::generic_category()).message();
  EXPECT_EQ(r.log, (std::vector<std::string>{"tftpPut: Read:  " + refused, "tftpPut: Read:  " + refused,
                                             "tftpPut: Read:  " + refused, refused}));
  EXPECT_TRUE(r.progress.empty());
}

TEST(TftpPut, BadAddress) {
  for (const char* ip : {"", "10.77.0.300", "device.local", "::1"}) {
    auto r = put(imageOf(10), ip, 69);
    EXPECT_FALSE(r.ok) << ip;
    ASSERT_EQ(r.log.size(), 1u) << ip;
    EXPECT_EQ(r.log[0].rfind("tftpPut: Dial: ", 0), 0u) << r.log[0];
  }
}

}  // namespace
}  // namespace kelva
