// Whether a switch's SSH server answers: the identification line every SSH server sends first
// (RFC 4253, 4.2), read from port 22.
#include <array>

#include "platform/co.h"
#include "sshKey/conn.h"
#include "sshKey/sshKey.h"

namespace kelva {

namespace {

// RFC 4253: the identification line is at most 255 bytes with its line end; lines before it are
// allowed, and this much of them is read.
constexpr std::size_t kLineMax = 255;
constexpr std::size_t kBeforeMax = 8192;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string timeText(ioLoop::clock::duration d) {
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

awaitable<sshAnswer> probeSshServer(std::string ip, unsigned short port, sshProbeLimits lim) {
  const std::string host = std::move(ip);
  const sshProbeLimits limits = lim;
  using clock = ioLoop::clock;
  switchConn conn;
  auto connecting = conn.connect(host, port, clock::now() + limits.connect);
  const auto connected = co_await std::move(connecting);
  if (connected)
    co_return sshAnswer{false, connected == asio::error::timed_out ? "no connection within " + timeText(limits.connect)
                                                                   : switchConn::text(connected)};
  const auto by = clock::now() + limits.identification;
  std::string in, line;
  std::array<char, 1024> buf;
  for (;;) {
    std::size_t n = 0;
    auto receiving = conn.receive(buf.data(), buf.size(), by, n);
    const auto ec = co_await std::move(receiving);
    if (ec == asio::error::timed_out)
      co_return sshAnswer{false, "no identification line within " + timeText(limits.identification) +
                                     (in.empty() ? "" : ", only \"" + shown(in) + "\"")};
    if (ec == asio::error::eof)
      co_return sshAnswer{false, in.empty() ? "the connection was closed without a word"
                                            : "the connection was closed after \"" + shown(in) + "\""};
    if (ec) co_return sshAnswer{false, switchConn::text(ec)};
    in.append(buf.data(), n);
    switch (readSshIdentification(in, line)) {
      case sshIdentification::found:
        co_return sshAnswer{true, line};
      case sshIdentification::other:
        co_return sshAnswer{false, "it answered \"" + line + "\""};
      case sshIdentification::incomplete:
        break;
    }
  }
}

awaitable<sshAnswer> awaitSshServer(std::string ip, ioLoop::clock::duration within, unsigned short port,
                                    sshProbeLimits lim) {
  const std::string host = std::move(ip);
  const sshProbeLimits limits = lim;
  using clock = ioLoop::clock;
  const auto until = clock::now() + within;
  for (;;) {
    const auto attempt = clock::now();
    auto look = probeSshServer(host, port, limits);
    sshAnswer a = co_await std::move(look);
    if (a.answering || attempt + limits.between >= until) co_return a;
    auto pause = sleepFor(attempt + limits.between - clock::now());
    co_await std::move(pause);
  }
}

}  // namespace kelva
