#pragma once
// Installation of the service SSH key on a TP-Link switch, through its web interface, and the
// look at its SSH server. The conversations are coroutines on the process's I/O loop.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

namespace kelva {

// Logs on to the web interface at `ip` (port 80, or "host:port") as `user`, uploads the
// sshPublicKey setting as the file "key.pub", opens the key page and logs off: four requests
// in order. A request that fails (no answer, a broken one, an answer of status 400 or above, a
// time limit, too many redirects, a log-on answered with the log-on page again) is logged and
// the remaining ones are skipped; the result is then the logged line, and empty when all four
// were done. Whether the switch took the key is not known: only its SSH server could tell, to
// the holder of the private key. Time limits: connecting 5 s, each answer 10 s.
boost::asio::awaitable<std::string> UploadSshKeyV1(std::string ip, std::string user, std::string password);

// What a server sent first, read for its SSH identification line (RFC 4253, 4.2: lines before
// it are passed over). `found` for protocol 2.0 (or 1.99, which speaks 2.0 too), with `line` the
// line without its line end; `other` for another protocol, or for more than a server sends
// before it, with `line` a short piece of what came; `incomplete` while neither is known yet.
enum class sshIdentification { incomplete, found, other };
sshIdentification readSshIdentification(std::string_view received, std::string& line);

// What port 22 of a switch answered: whether an SSH server answers, and its identification line,
// or why not in words.
struct sshAnswer {
  bool answering = false;
  std::string text;
};

// Time limits of one look at the port, and the time between two looks.
struct sshProbeLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(5);
  std::chrono::steady_clock::duration identification = std::chrono::seconds(5);
  std::chrono::steady_clock::duration between = std::chrono::seconds(1);
};

// One look: connects to ip:port and reads what the server sends until its identification line.
// Nothing is logged.
boost::asio::awaitable<sshAnswer> probeSshServer(std::string ip, unsigned short port = 22, sshProbeLimits lim = {});

// Looks again and again, one look a `lim.between`, until the server answers or `within` has
// passed since the first (a switch whose SSH server was just switched on may first make its host
// key); the last look's answer.
boost::asio::awaitable<sshAnswer> awaitSshServer(std::string ip, std::chrono::steady_clock::duration within,
                                                 unsigned short port = 22, sshProbeLimits lim = {});

}  // namespace kelva
