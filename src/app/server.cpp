#include "app/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "app/dispatch.h"
#include "app/exittimer.h"
#include "app/routes.h"
#include "app/version.h"
#include "platform/browser.h"
#include "platform/listener.h"
#include "platform/log.h"

#ifdef _WIN32  // TEMPORARY guard until the shared socket helper lands
#define SHUT_RDWR SD_BOTH
#endif

namespace kelva {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr unsigned short kPort = 11102;

std::string endpointText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "?";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                   : a.to_string() + ":" + std::to_string(ep.port());
}

// Shuts the socket down unless `done` is called within `grace`: a peer that never answers our
// close frame cannot hold the connection's task.
class CloseGuard {
 public:
  CloseGuard(tcp::socket& s, std::chrono::milliseconds grace) {
    auto fd = s.native_handle();
    watcher_ = std::thread([this, fd, grace] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, grace, [&] { return done_; })) ::shutdown(fd, SHUT_RDWR);
    });
  }
  ~CloseGuard() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

// Ends a session: a close frame with status 1000 (unless the peer's close already ended the
// stream, which the endpoint has answered), then the TCP connection.
void closeSession(websocket::stream<tcp::socket>& ws) {
  beast::error_code ec;
  if (ws.is_open()) {
    CloseGuard guard(ws.next_layer(), std::chrono::seconds(2));
    ws.close(websocket::close_code::normal, ec);
  }
  ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  ws.next_layer().close(ec);
}

void wsHandler(websocket::stream<tcp::socket>& ws, const std::string& peer, Discovery& disc, Frmw& frmw) {
  logLine("Discovery websocket connected");
  std::mutex writeMu;
  PageConn conn{[&](const std::string& text) {
                  std::lock_guard lk(writeMu);
                  beast::error_code ec;
                  ws.text(true);
                  ws.write(asio::buffer(text), ec);
                },
                peer};
  char buf[1024];
  while (true) {
    beast::error_code ec;
    std::size_t n = ws.read_some(asio::buffer(buf), ec);
    if (ec) {
      const bool eof = ec == websocket::error::closed || ec == asio::error::eof;
      logLine(eof ? "EOF" : ec.message());
      if (eof) armExitTimer();
      closeSession(ws);
      return;
    }
    stopExitTimer();
    try {
      dispatchMessage(std::string_view(buf, n), conn, disc, frmw);
    } catch (const SessionFault& f) {
      logLine("websocket " + peer + ": session ended: " + f.what());
      std::lock_guard lk(writeMu);
      closeSession(ws);
      return;
    }
  }
}

std::string randomBoundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char hex[] = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 30; ++i) b.push_back(hex[rng() % 16]);
  return b;
}

template <class Body>
void finish(http::response<Body>& res, const http::request<http::string_body>& req) {
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
}

void handleConnection(tcp::socket sock, Discovery& disc, Frmw& frmw) {
  const std::string peer = endpointText(sock);
  beast::flat_buffer buf;
  while (true) {
    beast::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    http::read(sock, buf, parser, ec);
    if (ec) break;
    auto req = parser.release();
    auto path = requestPath(req.target());
    std::optional<std::string_view> upgrade;
    if (auto it = req.find(http::field::upgrade); it != req.end()) upgrade = it->value();

    http::response<http::string_body> res;
    res.result(http::status::ok);
    if (!path) {
      res.result(http::status::bad_request);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "400 Bad Request";
      res.keep_alive(false);
      finish(res, req);
      http::write(sock, res, ec);
      break;
    }
    switch (chooseRoute(*path, upgrade)) {
      case Route::websocket: {
        std::optional<std::string_view> origin, host;
        if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
        if (auto it = req.find(http::field::host); it != req.end()) host = it->value();
        if (!originAllowed(origin, host)) {
          res.result(http::status::forbidden);
          res.keep_alive(false);
          finish(res, req);
          http::write(sock, res, ec);
          sock.shutdown(tcp::socket::shutdown_both, ec);
          return;
        }
        websocket::stream<tcp::socket> ws(std::move(sock));
        ws.read_message_max(0);
        ws.accept(req, ec);
        if (ec) {
          logLine(ec.message());
          return;
        }
        wsHandler(ws, peer, disc, frmw);
        return;
      }
      case Route::file: {
        std::optional<std::string_view> range;
        if (auto it = req.find(http::field::range); it != req.end()) range = it->value();
        std::string p = *path == "/" ? "/embed/" : *path;
        FileAnswer a = serveFile(embed::web(), p, range, randomBoundary());
        res.result(static_cast<http::status>(a.status));
        for (auto& [k, v] : a.headers) res.set(k, v);
        res.body() = std::move(a.body);
        break;
      }
      case Route::versionJs:
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = versionScript(version());
        break;
      case Route::upgradeOther:
      case Route::empty:
        break;
    }
    finish(res, req);
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> head(res.base());
      head.content_length(res.body().size());
      head.keep_alive(req.keep_alive());
      http::write(sock, head, ec);
    } else {
      http::write(sock, res, ec);
    }
    if (ec || !req.keep_alive()) break;
  }
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

std::string mux() { return openbrowser("http://localhost:" + std::to_string(kPort)); }

std::string serveHttp(unsigned short port, Discovery& disc, Frmw& frmw) {
  asio::io_context ctx;
  tcp::acceptor acc(ctx);
  boost::system::error_code ec;
  auto open = [&](tcp proto) {
    ec.clear();
    acc.open(proto, ec);
    if (!ec && proto == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
    if (!ec) exclusivePort(acc, ec);
    if (!ec) acc.bind(tcp::endpoint(proto, port), ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec && acc.is_open()) {
      boost::system::error_code ignored;
      acc.close(ignored);
    }
  };
  open(tcp::v6());
  if (ec && ec != asio::error::address_in_use) open(tcp::v4());
  if (ec) return "listen tcp :" + std::to_string(port) + ": " + ec.message();
  while (true) {
    tcp::socket sock(ctx);
    acc.accept(sock, ec);
    if (ec) continue;
    std::thread(handleConnection, std::move(sock), std::ref(disc), std::ref(frmw)).detach();
  }
}

}  // namespace kelva
