// The four requests to the switch's web interface, over Beast's HTTP client.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/deadline.h"
#include "platform/log.h"
#include "platform/settings.h"
#include "sshKey/forms.h"
#include "sshKey/sshKey.h"

namespace kelva {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using clock_t_ = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kAnswerLimit = std::chrono::seconds(10);
constexpr int kMaxRedirects = 10;

struct request {
  http::verb method;
  std::string contentType;  // empty: no body
  std::string body;
};

// Sends one request to `u` and reads the answer's head; the body is left unread. Returns the
// status and the Location header, or sets `err`.
struct answer {
  unsigned status = 0;
  std::string location;
};

std::optional<answer> exchange(const httpUrl& u, const request& r, std::string& err) {
  asio::io_context ctx;
  tcp::socket sock(ctx);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  auto addr = asio::ip::make_address(u.host, ec);
  if (!ec) {
    endpoints.emplace_back(addr, static_cast<unsigned short>(std::stoul(u.port)));
  } else {
    tcp::resolver res(ctx);
    auto found = res.resolve(u.host, u.port, ec);
    if (ec) {
      err = ec.message();
      return std::nullopt;
    }
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  const auto connectBy = clock_t_::now() + kConnectLimit;
  for (const auto& ep : endpoints) {
    sock.close(ec);
    withDeadline(sock, connectBy, ec, [&](auto h) { sock.async_connect(ep, [h](auto e) { h(e, 0); }); });
    if (!ec) break;
  }
  if (ec) {
    err = ec.message();
    return std::nullopt;
  }

  http::request<http::string_body> req{r.method, u.target, 11};
  req.set(http::field::host, u.port == "80" ? u.host : u.host + ":" + u.port);
  if (!r.contentType.empty()) {
    req.set(http::field::content_type, r.contentType);
    req.body() = r.body;
  }
  req.prepare_payload();

  const auto answerBy = clock_t_::now() + kAnswerLimit;
  withDeadline(sock, answerBy, ec, [&](auto h) { http::async_write(sock, req, h); });
  if (ec) {
    err = ec.message();
    return std::nullopt;
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.body_limit(boost::none);
  withDeadline(sock, answerBy, ec, [&](auto h) { http::async_read_header(sock, buf, parser, h); });
  if (ec) {
    err = ec == http::error::end_of_stream ? "EOF" : ec.message();
    return std::nullopt;
  }
  answer a;
  a.status = parser.get().result_int();
  if (auto it = parser.get().find(http::field::location); it != parser.get().end()) a.location = std::string(it->value());
  sock.shutdown(tcp::socket::shutdown_both, ec);
  return a;
}

// One request with its redirects followed, at most kMaxRedirects in a row. Logs a failure.
bool fetch(const std::string& url, request r) {
  std::string err;
  auto u = parseHttpUrl(url, err);
  int redirects = 0;
  while (u) {
    const std::string what = std::string(http::to_string(r.method)) + " " + u->text();
    auto a = exchange(*u, r, err);
    if (!a) {
      logLine(what + ": " + err);
      return false;
    }
    const bool keepMethod = a->status == 307 || a->status == 308;
    const bool toGet = a->status == 301 || a->status == 302 || a->status == 303;
    if ((!keepMethod && !toGet) || a->location.empty()) return true;
    if (++redirects > kMaxRedirects) {
      logLine(what + ": stopped after " + std::to_string(kMaxRedirects) + " redirects");
      return false;
    }
    if (toGet && r.method != http::verb::head) r = request{http::verb::get, "", ""};
    auto next = resolveLocation(*u, a->location, err);
    if (!next) {
      logLine(what + ": redirect to " + a->location + ": " + err);
      return false;
    }
    u = next;
  }
  logLine(url + ": " + err);
  return false;
}

}  // namespace

bool UploadSshKeyV1(const std::string& ip, const std::string& user, const std::string& password) {
  auto key = needSetting(settings().sshPublicKey, "sshPublicKey");
  if (!key) return false;
  const std::string base = "http://" + ip;
  const std::string boundary = randomBoundary();
  return fetch(base + "/logon/LogonRpm.htm",
               {http::verb::post, "application/x-www-form-urlencoded", logonBody(user, password)}) &&
         fetch(base + "/userRpm/Sshv2KeyDownloadAdRpm",
               {http::verb::post, "multipart/form-data; boundary=" + boundary, multipartKeyBody(boundary, *key)}) &&
         fetch(base + "/userRpm/Sshv2KeyTempRpm.htm", {http::verb::get, "", ""}) &&
         fetch(base + "/userRpm/Logout.htm", {http::verb::get, "", ""});
}

}  // namespace kelva
