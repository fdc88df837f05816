// UploadSshKeyV1 against a fake web interface on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "../loopkit.h"
#include "platform/co.h"
#include "sshKey/forms.h"
#include "sshKey/sshKey.h"

namespace kelva {
namespace {

// A key of the field's form: "ssh-rsa", 372 Base64 characters, an 11-character comment.
std::string makeKey() {
  std::string b64;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 372; ++i) b64.push_back(alphabet[(i * 7 + 3) % 64]);
  return "ssh-rsa " + b64 + " test@bench1";
}
const std::string kKey = makeKey().substr(0, 392);
// The process's settings are read once, on first use: the key comes from the environment.
const bool kKeySet = (setenv("KELVA_SSH_PUBLIC_KEY", kKey.c_str(), 1), true);

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Answers every connection with what `respond` returns for its request, then closes it.
class FakeWeb {
 public:
  explicit FakeWeb(std::function<std::string(const Request&, int index)> respond) : respond_(std::move(respond)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWeb() {
    stop_ = true;
    thread_.join();
    ::close(lfd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      Request r;
      if (readRequest(fd, r)) {
        int index;
        {
          std::lock_guard lk(mu_);
          index = static_cast<int>(requests_.size());
          requests_.push_back(r);
        }
        std::string answer = respond_(r, index);
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }
  static bool readRequest(int fd, Request& r) {
    std::string in;
    char buf[4096];
    std::size_t head;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0) return false;
      in.append(buf, static_cast<std::size_t>(k));
    }
    std::size_t lineEnd = in.find("\r\n");
    std::string first = in.substr(0, lineEnd);
    r.method = first.substr(0, first.find(' '));
    r.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    for (std::size_t pos = lineEnd + 2; pos < head;) {
      std::size_t e = in.find("\r\n", pos);
      std::string line = in.substr(pos, e - pos);
      std::string name = line.substr(0, line.find(':'));
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      r.headers[name] = line.substr(line.find(':') + 2);
      pos = e + 2;
    }
    std::size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    r.body = in.substr(head + 4);
    while (r.body.size() < length) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return false;
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0) return false;
      r.body.append(buf, static_cast<std::size_t>(k));
    }
    return true;
  }

  std::function<std::string(const Request&, int)> respond_;
  int lfd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

std::string answer(int status, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra + "Content-Length: 5\r\n\r\nhello";
}

TEST(UploadSshKey, FourRequestsInOrder) {
  ASSERT_EQ(kKey.size(), 392u);
  FakeWeb web([](const Request&, int) { return answer(200); });
  EXPECT_EQ(loopkit::run(UploadSshKeyV1(web.address(), "kelva", "pa ss&1")), "");
  auto rs = web.requests();
  ASSERT_EQ(rs.size(), 4u);

  EXPECT_EQ(rs[0].method, "POST");
  EXPECT_EQ(rs[0].target, "/logon/LogonRpm.htm");
  EXPECT_EQ(rs[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(rs[0].body, "logon=Login&password=pa+ss%261&username=kelva");
  EXPECT_EQ(rs[0].headers["content-length"], std::to_string(rs[0].body.size()));
  EXPECT_EQ(rs[0].headers["host"], web.address());
  EXPECT_EQ(rs[0].headers.count("cookie"), 0u);

  EXPECT_EQ(rs[1].method, "POST");
  EXPECT_EQ(rs[1].target, "/userRpm/Sshv2KeyDownloadAdRpm");
  const std::string ct = rs[1].headers["content-type"];
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(ct.substr(0, prefix.size()), prefix);
  EXPECT_EQ(rs[1].body, multipartKeyBody(ct.substr(prefix.size()), kKey));

  EXPECT_EQ(rs[2].method, "GET");
  EXPECT_EQ(rs[2].target, "/userRpm/Sshv2KeyTempRpm.htm");
  EXPECT_EQ(rs[2].body, "");
  EXPECT_EQ(rs[3].method, "GET");
  EXPECT_EQ(rs[3].target, "/userRpm/Logout.htm");
}

// An answer that says the switch did not do what was asked fails the installation where it came:
// the result is the logged line and nothing follows it.
TEST(UploadSshKey, AnErrorStatusFailsAndSkipsTheRest) {
  for (const auto& [failing, status] : {std::pair<int, int>{0, 500}, {1, 404}, {3, 403}}) {
    FakeWeb web([&, failing = failing, status = status](const Request&, int i) { return answer(i == failing ? status : 200); });
    testing::internal::CaptureStderr();
    const std::string failure = loopkit::run(UploadSshKeyV1(web.address(), "kelva", "pw"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(web.requests().size(), static_cast<std::size_t>(failing + 1)) << status;
    EXPECT_NE(failure.find(": answered " + std::to_string(status)), std::string::npos) << failure;
    EXPECT_NE(log.find(" " + failure + "\n"), std::string::npos) << log;
  }
}

// The log-on's answer is read: the interface showing its log-on page again (at once, or behind a
// redirect) refused it, and nothing follows; another page, however its body comes, is a log-on.
TEST(UploadSshKey, LogOnAnsweredWithTheLogOnPageFails) {
  const std::string logonPage = "<html><form action=\"/logon/LogonRpm.htm\" method=post>"
                                "<input name=username><INPUT TYPE=password name=password></form></html>";
  const std::string framed = "Content-Length: " + std::to_string(logonPage.size()) + "\r\n\r\n" + logonPage;
  struct {
    const char* name;
    std::vector<std::string> answers;  // to the requests in order; the last one to every later one
    std::size_t requests;
    bool refused;
  } cases[] = {
      {"the log-on page", {"HTTP/1.1 200 OK\r\n" + framed}, 1, true},
      {"a redirect to it", {"HTTP/1.1 302 Found\r\nLocation: /logon/Logon.htm\r\nContent-Length: 0\r\n\r\n",
                            "HTTP/1.1 200 OK\r\n" + framed}, 2, true},
      {"in chunks", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + logonPage.substr(0, 16) + "\r\n" +
                     [&] { std::ostringstream h; h << std::hex << logonPage.size() - 16; return h.str(); }() + "\r\n" +
                     logonPage.substr(16) + "\r\n0\r\n\r\n"}, 1, true},
      {"another page, ended by the close", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<html>Welcome, kelva</html>", answer(200)}, 4,
       false},
      {"a page with a password in its words only", {"HTTP/1.1 200 OK\r\nContent-Length: 24\r\n\r\nChange your password now", answer(200)},
       4, false},
  };
  for (const auto& c : cases) {
    FakeWeb web([&](const Request&, int i) { return c.answers[std::min<std::size_t>(i, c.answers.size() - 1)]; });
    testing::internal::CaptureStderr();
    const std::string failure = loopkit::run(UploadSshKeyV1(web.address(), "kelva", "pw"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(web.requests().size(), c.requests) << c.name;
    if (c.refused) {
      EXPECT_EQ(failure, "POST http://" + web.address() + "/logon/LogonRpm.htm: answered with the log-on page again") << c.name;
      EXPECT_NE(log.find(" " + failure + "\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(failure, "") << c.name;
    }
  }
}

TEST(UploadSshKey, TenRedirectsInARowAreFollowed) {
  FakeWeb web([](const Request& r, int i) {
    if (i < 10) return answer(302, "Location: /hop" + std::to_string(i) + "\r\n");
    (void)r;
    return answer(200);
  });
  EXPECT_EQ(loopkit::run(UploadSshKeyV1(web.address(), "kelva", "pw")), "");
  auto rs = web.requests();
  ASSERT_EQ(rs.size(), 14u);
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(rs[i].method, "GET");  // a 302 after a POST asks with GET
    EXPECT_EQ(rs[i].target, "/hop" + std::to_string(i - 1));
  }
  EXPECT_EQ(rs[11].target, "/userRpm/Sshv2KeyDownloadAdRpm");
}

TEST(UploadSshKey, AnEleventhRedirectFailsAndSkipsTheRest) {
  FakeWeb web([](const Request&, int i) { return answer(301, "Location: /loop" + std::to_string(i) + "\r\n"); });
  testing::internal::CaptureStderr();
  EXPECT_NE(loopkit::run(UploadSshKeyV1(web.address(), "kelva", "pw")), "");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(web.requests().size(), 11u);
  EXPECT_NE(log.find("stopped after 10 redirects"), std::string::npos) << log;
}

// A Location for a fake web interface, set once its port is known ("%" stands for the port).
class locationFor {
 public:
  explicit locationFor(std::string pattern) : text_(std::move(pattern)) {}
  void setPort(const std::string& address) {
    std::lock_guard lk(mu_);
    if (auto at = text_.find('%'); at != std::string::npos) text_.replace(at, 1, address.substr(address.find(':') + 1));
  }
  std::string get() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// A temporary redirect to the switch itself, by path or by its full address: the POST is
// repeated there with its body.
TEST(UploadSshKey, TemporaryRedirectToTheSameHostRepeatsThePostWithItsBody) {
  for (const auto& [pattern, target] : {std::pair<std::string, std::string>{"/again", "/again"},
                                        {"http://127.0.0.1:%/again?x=1", "/again?x=1"}}) {
    locationFor location(pattern);
    FakeWeb web([&](const Request&, int i) { return i == 0 ? answer(307, "Location: " + location.get() + "\r\n") : answer(200); });
    location.setPort(web.address());
    EXPECT_EQ(loopkit::run(UploadSshKeyV1(web.address(), "kelva", "pw")), "");
    auto rs = web.requests();
    ASSERT_EQ(rs.size(), 5u);
    EXPECT_EQ(rs[1].method, "POST");
    EXPECT_EQ(rs[1].target, target);
    EXPECT_EQ(rs[1].body, rs[0].body);
  }
}

// A redirect to any other host (another port, another address, a name) ends the installation
// as a failed request does; the other host never gets a request, so the log-on body with its
// password never leaves the switch.
TEST(UploadSshKey, RedirectToAnotherHostIsRefused) {
  FakeWeb other([](const Request&, int) { return answer(200); });
  const std::string otherPort = other.address().substr(other.address().find(':') + 1);
  for (const auto& [status, pattern] : {std::pair<int, std::string>{307, "http://" + other.address() + "/logon/LogonRpm.htm"},
                                        {302, "http://" + other.address() + "/"},
                                        {308, "//127.0.0.1:" + otherPort + "/x"},
                                        {307, "http://localhost:%/again"},
                                        {307, "http://127.0.0.2:%/again"}}) {
    locationFor location(pattern);
    FakeWeb web([&, status = status](const Request&, int) { return answer(status, "Location: " + location.get() + "\r\n"); });
    location.setPort(web.address());
    testing::internal::CaptureStderr();
    EXPECT_NE(loopkit::run(UploadSshKeyV1(web.address(), "kelva", "pw")), "") << location.get();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(web.requests().size(), 1u) << location.get();
    EXPECT_NE(log.find(" POST http://" + web.address() + "/logon/LogonRpm.htm: redirect to " + location.get() +
                       " refused: another host\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
  EXPECT_EQ(other.requests().size(), 0u);
}

TEST(UploadSshKey, ServerNotListeningIsLoggedAndNothingFollows) {
  std::string address;
  {
    FakeWeb gone([](const Request&, int) { return answer(200); });
    address = gone.address();
  }
  testing::internal::CaptureStderr();
  EXPECT_NE(loopkit::run(UploadSshKeyV1(address, "kelva", "pw")), "");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" POST http://" + address + "/logon/LogonRpm.htm: Connection refused\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(UploadSshKey, AnswerCutBeforeItsHeadFails) {
  FakeWeb web([](const Request&, int) { return std::string("HTTP/1.1 200"); });
  testing::internal::CaptureStderr();
  EXPECT_NE(loopkit::run(UploadSshKeyV1(web.address(), "kelva", "pw")), "");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(web.requests().size(), 1u);
  EXPECT_NE(log.find(" POST http://" + web.address() + "/logon/LogonRpm.htm: "), std::string::npos) << log;
}

}  // namespace
}  // namespace kelva
