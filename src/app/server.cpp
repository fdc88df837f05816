#include "app/server.h"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <list>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "app/routes.h"
#include "app/session.h"
#include "app/version.h"
#include "discovery/protocol.h"
#include "frmw/catalogue.h"
#include "frmw/import.h"
#include "platform/browser.h"
#include "platform/listener.h"
#include "platform/log.h"
#include "platform/task.h"

namespace kelva {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr unsigned short kPort = 11102;
// After a failed accept (for instance no file descriptor left) the listener waits before it
// tries again, a little longer each time up to the maximum, instead of spinning.
constexpr auto kAcceptBackoffFirst = std::chrono::milliseconds(50);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_v6() ? "[" + a.to_string() + "]:" + std::to_string(ep.port())
                   : a.to_string() + ":" + std::to_string(ep.port());
}

std::string endpointText(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? "?" : endpointText(ep);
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

std::optional<std::string_view> header(const http::request<http::string_body>& req, http::field f) {
  if (auto it = req.find(f); it != req.end()) return it->value();
  return std::nullopt;
}

// A body over its route's limit: 413, said in the route's own terms, and the connection closed.
// What the client still sends is read and dropped first (up to a bound), so that closing does
// not reset the connection before the client has read the answer.
void tooLarge(tcp::socket& sock, const http::request<http::string_body>& req, Route r) {
  beast::error_code ec;
  http::response<http::string_body> res{http::status::payload_too_large, req.version()};
  if (r == Route::frmwImport) {
    frmwImport im;
    im.reason = "larger than 16 MiB";
    res.set(http::field::content_type, "application/json");
    res.body() = importAnswer(im);
    logLine("Frmw import: refused: a body larger than 16 MiB");
  }
  res.keep_alive(false);
  res.prepare_payload();
  http::write(sock, res, ec);
  sock.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 65536> sink;
  for (std::size_t dropped = 0; !ec && dropped < 2 * bodyLimit(Route::frmwImport);)
    dropped += sock.read_some(asio::buffer(sink), ec);
  sock.close(ec);
}

// Answers with `status`, no body, and closes the connection.
void refuse(tcp::socket& sock, const http::request<http::string_body>& req, http::status status) {
  beast::error_code ec;
  http::response<http::string_body> res{status, req.version()};
  res.keep_alive(false);
  res.prepare_payload();
  http::write(sock, res, ec);
  sock.shutdown(tcp::socket::shutdown_both, ec);
}

// One accepted connection: its I/O context (run by nobody but the connection's thread) and the
// socket on it. The socket goes before its context.
struct Connection {
  std::shared_ptr<asio::io_context> ctx;
  tcp::socket sock;
};

// A firmware image from the page: checked, named from its marker, kept in "./Frmw/". The query
// may name the device's type code ("type", U+FFFD for the bytes of an unset serial) and confirm
// replacing an image of the same name ("replace=yes"). The answer is JSON with its status:
// 200 written or already there, 409 another image of that name is there, 422 refused, 500 the
// folder cannot be written.
void answerImport(http::response<http::string_body>& res, const http::request<http::string_body>& req) {
  const std::string type = restoreUnsetBytes(queryParam(req.target(), "type").value_or(""));
  const bool replace = queryParam(req.target(), "replace").value_or("") == "yes";
  const frmwImport im = importImage(req.body(), type, replace, kFrmwFolder);
  switch (im.r) {
    case frmwImport::result::added:
    case frmwImport::result::replaced:
    case frmwImport::result::same:
      res.result(http::status::ok);
      break;
    case frmwImport::result::differs:
      res.result(http::status::conflict);
      break;
    case frmwImport::result::refused:
      res.result(http::status::unprocessable_entity);
      break;
    case frmwImport::result::failed:
      res.result(http::status::internal_server_error);
      break;
  }
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = importAnswer(im);
}

// Serves one connection's requests, in order, on the connection's own thread; a WebSocket
// upgrade at "/" hands the connection to a session.
void handleConnection(Connection& conn, Discovery& disc, Frmw& frmw) {
  tcp::socket& sock = conn.sock;
  const std::string peer = endpointText(sock);
  beast::flat_buffer buf;
  while (true) {
    beast::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    http::read_header(sock, buf, parser, ec);
    if (ec) break;
    // The body's limit depends on where the request goes: a firmware image may be large.
    {
      const auto& head = parser.get();
      const auto where = requestPath(head.target());
      const Route r = where ? chooseRoute(*where, header(head, http::field::upgrade), head.method() == http::verb::post)
                            : Route::empty;
      const std::uint64_t limit = bodyLimit(r);
      if (parser.content_length() && *parser.content_length() > limit) {
        tooLarge(sock, head, r);
        return;
      }
      parser.body_limit(limit);
    }
    http::read(sock, buf, parser, ec);
    if (ec == http::error::body_limit) {
      const auto& head = parser.get();
      tooLarge(sock, head, Route::frmwImport);
      return;
    }
    if (ec) break;
    auto req = parser.release();
    // Only names that no foreign DNS server can point here (DNS rebinding).
    if (!hostAllowed(header(req, http::field::host), kPort)) {
      refuse(sock, req, http::status::forbidden);
      return;
    }
    auto path = requestPath(req.target());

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
    switch (chooseRoute(*path, header(req, http::field::upgrade), req.method() == http::verb::post)) {
      case Route::websocket:
        if (!originAllowed(header(req, http::field::origin), header(req, http::field::host))) {
          refuse(sock, req, http::status::forbidden);
          return;
        }
        serveWebSocket(*conn.ctx, std::move(sock), req, peer, disc, frmw);
        return;
      case Route::file: {
        std::string p = *path == "/" ? "/embed/" : *path;
        FileAnswer a = serveFile(embed::web(), p, header(req, http::field::range), randomBoundary());
        res.result(static_cast<http::status>(a.status));
        for (auto& [k, v] : a.headers) res.set(k, v);
        res.body() = std::move(a.body);
        break;
      }
      case Route::versionJs:
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = versionScript(version());
        break;
      case Route::frmwImport:
        // The same rule as the WebSocket: only the page this program served may send an image.
        if (!originAllowed(header(req, http::field::origin), header(req, http::field::host))) {
          refuse(sock, req, http::status::forbidden);
          return;
        }
        answerImport(res, req);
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

// The connection thread's entry: nothing that goes wrong here reaches beyond this connection.
void connectionThread(const std::shared_ptr<Connection>& conn, Discovery& disc, Frmw& frmw) {
  std::string peer = "?";
  try {
    peer = endpointText(conn->sock);
    handleConnection(*conn, disc, frmw);
  } catch (const std::exception& e) {
    logLine("connection " + peer + ": " + e.what());
  } catch (...) {
    logLine("connection " + peer + ": unknown fault");
  }
}

// One listening socket and its accept loop, on the listeners' shared I/O context.
class Listener {
 public:
  Listener(asio::io_context& ctx, Discovery& disc, Frmw& frmw)
      : acc_(ctx), backoffTimer_(ctx), disc_(disc), frmw_(frmw) {}

  // Opens, binds and listens; returns the error, if any.
  boost::system::error_code open(const tcp::endpoint& ep, bool dualStack) {
    boost::system::error_code ec;
    acc_.open(ep.protocol(), ec);
    if (!ec && dualStack) acc_.set_option(asio::ip::v6_only(false), ec);
    if (!ec) exclusivePort(acc_, ec);
    if (!ec) acc_.bind(ep, ec);
    if (!ec) acc_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec && acc_.is_open()) {
      boost::system::error_code ignored;
      acc_.close(ignored);
    }
    return ec;
  }

  // Whether an accept or its pause is under way.
  bool waiting() const { return waiting_; }

  void acceptNext() {
    waiting_ = false;
    try {
      // The I/O context and socket of the connection to come, made before the accept, so that
      // an accept that succeeds needs nothing more. After a failed accept they are used again:
      // running out of descriptors costs no new ones.
      if (!next_) {
        auto ctx = std::make_shared<asio::io_context>();
        next_ = std::make_shared<Connection>(Connection{ctx, tcp::socket(*ctx)});
      }
      acc_.async_accept(next_->sock, [this](const boost::system::error_code& ec) { accepted(ec); });
      waiting_ = true;
    } catch (const boost::system::system_error& e) {
      next_.reset();
      failed(e.code());
    } catch (const std::system_error& e) {
      next_.reset();
      failed(e.code());
    } catch (const std::bad_alloc&) {
      next_.reset();
      failed(std::make_error_code(std::errc::not_enough_memory));
    }
  }

 private:
  void accepted(const boost::system::error_code& ec) {
    waiting_ = false;
    if (ec) {
      failed(ec);
      return;
    }
    failing_ = false;
    backoff_ = kAcceptBackoffFirst;
    auto conn = std::move(next_);
    next_.reset();
    try {
      startDetached([conn, this] { connectionThread(conn, disc_, frmw_); });
    } catch (const std::system_error& e) {
      // No thread for it: this connection is closed, the others go on.
      logLine("connection " + endpointText(conn->sock) + ": " + e.what());
    }
    acceptNext();
  }

  // One log line for a run of failures; the next try comes after a pause.
  void failed(const boost::system::error_code& ec) {
    if (!failing_) logLine("accept: " + ec.message());
    failing_ = true;
    try {
      backoffTimer_.expires_after(backoff_);
      backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kAcceptBackoffMax);
      backoffTimer_.async_wait([this](const boost::system::error_code&) { acceptNext(); });
      waiting_ = true;
    } catch (const std::exception&) {
      // Not even a timer: the listeners' loop tries again after its own pause.
    }
  }

  tcp::acceptor acc_;
  asio::steady_timer backoffTimer_;
  Discovery& disc_;
  Frmw& frmw_;
  bool failing_ = false;
  bool waiting_ = false;
  std::chrono::milliseconds backoff_ = kAcceptBackoffFirst;
  std::shared_ptr<Connection> next_;
};

}  // namespace

std::string mux() { return openbrowser("http://localhost:" + std::to_string(kPort)); }

std::string serveHttp(unsigned short port, bool everyAddress, Discovery& disc, Frmw& frmw) {
  asio::io_context ctx;
  std::list<Listener> listeners;
  auto listenError = [&](const tcp::endpoint& ep, const boost::system::error_code& ec) {
    return "listen tcp " + endpointText(ep) + ": " + ec.message();
  };
  if (everyAddress) {
    // One dual-stack socket; IPv4 alone where the system has no IPv6.
    auto& l = listeners.emplace_back(ctx, disc, frmw);
    tcp::endpoint any6(tcp::v6(), port), any4(tcp::v4(), port);
    auto ec = l.open(any6, true);
    if (ec && ec != asio::error::address_in_use) ec = l.open(any4, false);
    if (ec) return listenError(any6, ec);
  } else {
    tcp::endpoint lo4(asio::ip::address_v4::loopback(), port), lo6(asio::ip::address_v6::loopback(), port);
    if (auto ec = listeners.emplace_back(ctx, disc, frmw).open(lo4, false)) return listenError(lo4, ec);
    // ::1 as well, unless the system has no IPv6; taken by someone else is an error as for IPv4.
    if (auto ec = listeners.emplace_back(ctx, disc, frmw).open(lo6, false)) {
      if (ec == asio::error::address_in_use) return listenError(lo6, ec);
      listeners.pop_back();
    }
  }
  // The accept loops, on this thread. A fault that escapes a handler is logged, and every
  // listener that is left without an accept under way starts its next one.
  while (true) {
    for (auto& l : listeners)
      if (!l.waiting()) l.acceptNext();
    try {
      ctx.run();
    } catch (const std::exception& e) {
      logLine(std::string("listener: ") + e.what());
    } catch (...) {
      logLine("listener: unknown fault");
    }
    ctx.restart();
    if (std::none_of(listeners.begin(), listeners.end(), [](const Listener& l) { return l.waiting(); }))
      std::this_thread::sleep_for(kAcceptBackoffMax);
  }
}

}  // namespace kelva
