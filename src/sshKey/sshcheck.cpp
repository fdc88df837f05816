// Whether a switch's SSH server answers: the identification line every SSH server sends first
// (RFC 4253, 4.2), read from port 22.
#include <array>
#include <thread>

#include "platform/blocksock.h"
#include "sshKey/sshKey.h"

namespace kelva {

namespace {

// RFC 4253: the identification line is at most 255 bytes with its line end; lines before it are
// allowed, and this much of them is read.
constexpr std::size_t kLineMax = 255;
constexpr std::size_t kBeforeMax = 8192;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string timeText(SockClock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A short piece of what came, for the words.
std::string shown(std::string_view s) { return std::string(s.substr(0, 80)) + (s.size() > 80 ? "..." : ""); }

}  // namespace

sshIdentification readSshIdentification(std::string_view received, std::string& line) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = received.find('\n', pos);
    if (nl == std::string_view::npos) {
      const std::string_view rest = received.substr(pos);
      if (rest.size() < kLineMax && pos <= kBeforeMax) return sshIdentification::incomplete;
      line = shown(pos > kBeforeMax ? received : rest);
      return sshIdentification::other;
    }
    std::string_view l = received.substr(pos, nl - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (startsWith(l, "SSH-")) {
      // Protocol 2.0, or 1.99: a server that speaks 2.0 as well (RFC 4253, 5.1).
      const bool two = startsWith(l, "SSH-2.0-") || startsWith(l, "SSH-1.99-");
      line = two ? std::string(l.substr(0, kLineMax)) : shown(l);
      return two ? sshIdentification::found : sshIdentification::other;
    }
    pos = nl + 1;
    if (pos > kBeforeMax) {
      line = shown(received);
      return sshIdentification::other;
    }
  }
}

sshAnswer probeSshServer(const std::string& ip, unsigned short port, const sshProbeLimits& lim) {
  BlockingTcp sock;
  if (auto c = sock.connect(ip, port, SockClock::now() + lim.connect); !c)
    return {false, c.kind == SockResult::timedOut ? "no connection within " + timeText(lim.connect) : c.error};
  const auto by = SockClock::now() + lim.identification;
  std::string in, line;
  std::array<char, 1024> buf;
  for (;;) {
    const SockResult got = sock.receive(buf.data(), buf.size(), by);
    if (!got) {
      if (got.kind == SockResult::timedOut)
        return {false, "no identification line within " + timeText(lim.identification) +
                           (in.empty() ? "" : ", only \"" + shown(in) + "\"")};
      if (got.kind == SockResult::endOfStream)
        return {false, in.empty() ? "the connection was closed without a word" : "the connection was closed after \"" + shown(in) + "\""};
      return {false, got.error};
    }
    in.append(buf.data(), got.n);
    switch (readSshIdentification(in, line)) {
      case sshIdentification::found:
        return {true, line};
      case sshIdentification::other:
        return {false, "it answered \"" + line + "\""};
      case sshIdentification::incomplete:
        break;
    }
  }
}

sshAnswer awaitSshServer(const std::string& ip, SockClock::duration within, unsigned short port,
                         const sshProbeLimits& lim) {
  const auto until = SockClock::now() + within;
  for (;;) {
    const auto attempt = SockClock::now();
    sshAnswer a = probeSshServer(ip, port, lim);
    if (a.answering || attempt + lim.between >= until) return a;
    std::this_thread::sleep_until(attempt + lim.between);
  }
}

}  // namespace kelva
