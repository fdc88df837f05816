// The four requests to the switch's web interface: Beast's HTTP messages over a connection of
// the I/O loop, one a request.
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "platform/co.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sshKey/conn.h"
#include "sshKey/forms.h"
#include "sshKey/sshKey.h"

namespace kelva {

namespace {

namespace http = boost::beast::http;

constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kAnswerLimit = std::chrono::seconds(10);
constexpr int kMaxRedirects = 10;
// A log-on page is small; an answer body beyond this is not read for one.
constexpr std::uint64_t kBodyMax = 256 * 1024;

struct request {
  http::verb method;
  std::string contentType;  // empty: no body
  std::string body;
  bool readAnswer = false;  // the answer's body is read too (the log-on's)
};

// The status and the Location header of an answer, and its body when it was read.
struct answer {
  unsigned status = 0;
  std::string location;
  std::string body;
};

// The request to `u` as it goes on the wire.
std::string requestBytes(const httpUrl& u, const request& r) {
  http::request<http::string_body> req{r.method, u.target, 11};
  req.set(http::field::host, u.port == "80" ? u.host : u.host + ":" + u.port);
  if (!r.contentType.empty()) {
    req.set(http::field::content_type, r.contentType);
    req.body() = r.body;
  }
  req.prepare_payload();
  std::ostringstream wire;
  wire << req;
  return wire.str();
}

// Sends one request to `u` and reads the answer's head, or sets `err`. The switch is reached by
// its address: no names are looked up.
awaitable<std::optional<answer>> exchange(httpUrl url, request req, std::string& err) {
  using clock = ioLoop::clock;
  const httpUrl u = std::move(url);
  const request r = std::move(req);
  boost::system::error_code ec;
  boost::asio::ip::make_address(u.host, ec);
  if (ec) {
    err = "not an IP address: " + u.host;
    co_return std::nullopt;
  }
  switchConn conn;
  const auto port = static_cast<unsigned short>(std::stoul(u.port));
  auto connecting = conn.connect(u.host, port, clock::now() + kConnectLimit);
  ec = co_await std::move(connecting);
  if (ec) {
    err = switchConn::text(ec);
    co_return std::nullopt;
  }

  const std::string bytes = requestBytes(u, r);

  const auto answerBy = clock::now() + kAnswerLimit;
  auto sending = conn.send(bytes, answerBy);
  ec = co_await std::move(sending);
  if (ec) {
    err = switchConn::text(ec);
    co_return std::nullopt;
  }
  // On the heap: with the parser in the coroutine's frame, gcc 12 takes the frame's allocation and
  // its release for a mismatched pair and warns.
  auto parsing = std::make_unique<http::response_parser<http::string_body>>();
  auto& parser = *parsing;
  if (r.readAnswer)
    parser.body_limit(kBodyMax);
  else
    parser.body_limit(boost::none);  // left unread
  std::string in;
  std::vector<char> chunk(4096);
  while (r.readAnswer ? !parser.is_done() : !parser.is_header_done()) {
    std::size_t n = 0;
    auto receiving = conn.receive(chunk.data(), chunk.size(), answerBy, n);
    const auto got = co_await std::move(receiving);
    if (got) {
      err = switchConn::text(got);
      if (got == asio::error::eof && (!in.empty() || parser.is_header_done())) {
        // A body that ends with the connection is whole here.
        parser.put_eof(ec);
        if (!ec && parser.is_done()) break;
        if (ec) err = ec.message();
      }
      co_return std::nullopt;
    }
    in.append(chunk.data(), n);
    // The head, then the body: the parser takes what it can, piece by piece.
    while (!in.empty() && !parser.is_done()) {
      const std::size_t used = parser.put(boost::asio::buffer(in), ec);
      in.erase(0, used);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) {
        err = ec.message();
        co_return std::nullopt;
      }
      if (used == 0 || (!r.readAnswer && parser.is_header_done())) break;
    }
  }
  answer a;
  a.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::location); it != parser.get().end()) a.location = std::string(it->value());
  if (r.readAnswer) a.body = std::move(parser.get().body());
  co_return a;
}

// One request with its redirects followed, at most kMaxRedirects in a row. An answer whose status
// says the switch did not do what was asked (400 and above) fails the request as well. Logs a
// failure and returns its line; empty when the request was done.
awaitable<std::string> fetch(std::string url, request first) {
  const std::string asking = std::move(url);
  request r = std::move(first);
  std::string err;
  auto u = parseHttpUrl(asking, err);
  int redirects = 0;
  auto failed = [](std::string line) {
    logLine(line);
    return line;
  };
  const std::string asked = u ? std::string(http::to_string(r.method)) + " " + u->text() : "";
  while (u) {
    const std::string what = std::string(http::to_string(r.method)) + " " + u->text();
    auto exchanging = exchange(*u, r, err);
    auto a = co_await std::move(exchanging);
    if (!a) co_return failed(what + ": " + err);
    if (a->status >= 400) co_return failed(what + ": answered " + std::to_string(a->status));
    const bool keepMethod = a->status == 307 || a->status == 308;
    const bool toGet = a->status == 301 || a->status == 302 || a->status == 303;
    if ((!keepMethod && !toGet) || a->location.empty()) {
      // The interface shows its log-on form again to a log-on it refuses.
      if (r.readAnswer && isLogonPage(a->body)) co_return failed(asked + ": answered with the log-on page again");
      co_return "";
    }
    if (++redirects > kMaxRedirects) co_return failed(what + ": stopped after " + std::to_string(kMaxRedirects) + " redirects");
    if (toGet && r.method != http::verb::head) r = request{http::verb::get, "", "", r.readAnswer};
    auto next = resolveLocation(*u, a->location, err);
    if (!next) co_return failed(what + ": redirect to " + a->location + ": " + err);
    // Only to the switch itself: the log-on body carries a password.
    if (!sameHost(*u, *next)) co_return failed(what + ": redirect to " + a->location + " refused: another host");
    u = next;
  }
  co_return failed(asking + ": " + err);
}

}  // namespace

awaitable<std::string> UploadSshKeyV1(std::string ip, std::string user, std::string password) {
  const std::string host = std::move(ip), name = std::move(user), secret = std::move(password);
  auto key = needSetting(settings().sshPublicKey, "sshPublicKey");
  if (!key) co_return "the setting sshPublicKey is missing";
  const std::string base = "http://" + host;
  const std::string boundary = randomBoundary();
  const request steps[] = {
      {http::verb::post, "application/x-www-form-urlencoded", logonBody(name, secret), true},
      {http::verb::post, "multipart/form-data; boundary=" + boundary, multipartKeyBody(boundary, *key)},
      {http::verb::get, "", ""},
      {http::verb::get, "", ""},
  };
  const char* paths[] = {"/logon/LogonRpm.htm", "/userRpm/Sshv2KeyDownloadAdRpm", "/userRpm/Sshv2KeyTempRpm.htm",
                         "/userRpm/Logout.htm"};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    auto fetching = fetch(base + paths[i], steps[i]);
    std::string failure = co_await std::move(fetching);
    if (!failure.empty()) co_return failure;
  }
  co_return "";
}

}  // namespace kelva
