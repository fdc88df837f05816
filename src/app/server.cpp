#include "app/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>

#include "app/routes.h"
#include "app/session.h"
#include "app/version.h"
#include "discovery/protocol.h"
#include "frmw/catalogue.h"
#include "frmw/import.h"
#include "platform/browser.h"
#include "platform/listener.h"
#include "platform/log.h"
#include "platform/co.h"
#include "platform/loop.h"
#include "platform/pagemsg.h"

namespace kelva {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr unsigned short kPort = 11102;
// A request's head and body arrive within this time of its first byte.
constexpr auto kRequestLimit = std::chrono::seconds(10);
// A connection with no request under way is closed after this time.
constexpr auto kIdleLimit = std::chrono::seconds(30);
// An answer is taken by the client within this time.
constexpr auto kWriteLimit = std::chrono::seconds(10);
// Connections served at once, pages' WebSockets included; the next one gets a short 503.
constexpr std::size_t kMaxConnections = 64;
// A 503 and the client's reading of it take at most this long; beyond this many 503s under way
// at once, a connection is closed unanswered.
constexpr auto kRefusalLimit = std::chrono::seconds(2);
constexpr std::size_t kMaxRefusals = 256;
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

// What a request is answered with: a response, or the hand-over of the connection to a page's
// session. Decided from the request alone.
struct Answer {
  http::response<http::string_body> res;
  bool websocket = false;  // a WebSocket upgrade at "/" that passed the Origin rule
  bool import = false;     // a firmware image at "/frmw" that passed the Origin rule: importAnswer
  bool close = false;      // the connection ends after the response
};

Answer refusal(const http::request<http::string_body>& req, http::status status) {
  Answer a;
  a.res = http::response<http::string_body>{status, req.version()};
  a.res.keep_alive(false);
  a.res.prepare_payload();
  a.close = true;
  return a;
}

Answer answerRequest(const http::request<http::string_body>& req) {
  // Only names that no foreign DNS server can point here (DNS rebinding).
  if (!hostAllowed(header(req, http::field::host), kPort)) return refusal(req, http::status::forbidden);
  Answer a;
  auto& res = a.res;
  res.result(http::status::ok);
  const auto path = requestPath(req.target());
  if (!path) {
    res.result(http::status::bad_request);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "400 Bad Request";
    res.keep_alive(false);
    finish(res, req);
    a.close = true;
    return a;
  }
  switch (chooseRoute(*path, header(req, http::field::upgrade), req.method() == http::verb::post)) {
    case Route::frmwImport:
      // The same rule as the WebSocket: only the page this program served may send an image.
      if (!originAllowed(header(req, http::field::origin), header(req, http::field::host)))
        return refusal(req, http::status::forbidden);
      a.import = true;
      return a;
    case Route::websocket:
      if (!originAllowed(header(req, http::field::origin), header(req, http::field::host)))
        return refusal(req, http::status::forbidden);
      a.websocket = true;
      return a;
    case Route::file: {
      std::string p = *path == "/" ? "/embed/" : *path;
      FileAnswer f = serveFile(embed::web(), p, header(req, http::field::range), randomBoundary());
      res.result(static_cast<http::status>(f.status));
      for (auto& [k, v] : f.headers) res.set(k, v);
      res.body() = std::move(f.body);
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
  a.close = !req.keep_alive();
  return a;
}

// A firmware image from the page, brought in (it reads and writes files: never on the I/O
// thread). The query may name the device's type code ("type", U+FFFD for the bytes of an unset
// serial) and confirm replacing an image of the same name ("replace=yes"). The answer is JSON
// with its status: 200 written or already there, 409 another image of that name is there, 422
// refused, 500 the folder cannot be written.
http::response<http::string_body> importAnswer(const http::request<http::string_body>& req) {
  const std::string type = restoreUnsetBytes(queryParam(req.target(), "type").value_or(""));
  const bool replace = queryParam(req.target(), "replace").value_or("") == "yes";
  const frmwImport im = importImage(req.body(), type, replace, kFrmwFolder);
  http::response<http::string_body> res{http::status::ok, req.version()};
  switch (im.r) {
    case frmwImport::result::added:
    case frmwImport::result::replaced:
    case frmwImport::result::same:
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
  res.body() = toPage::frmwImport(resultName(im.r), im.model, im.version, im.file, im.reason);
  finish(res, req);
  return res;
}

// The answer to an import that failed on the way (it is logged): 500, as when the folder cannot
// be written.
http::response<http::string_body> failedImport(const http::request<http::string_body>& req, const std::string& why) {
  http::response<http::string_body> res{http::status::internal_server_error, req.version()};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = toPage::frmwImport("failed", "", "", "", why);
  finish(res, req);
  return res;
}

// The connections being served, HTTP and WebSocket alike; counted down from any thread (a page's
// link may end on its session's thread).
std::atomic<std::size_t> served{0};

// One place of kMaxConnections, held while its connection lives.
std::shared_ptr<void> takePlace() {
  ++served;
  return std::shared_ptr<void>(&served, [](void*) { --served; });  // not null: a place is there
}

class HttpConn;
void importOne(std::shared_ptr<HttpConn> self, std::shared_ptr<http::request<http::string_body>> req);

// One accepted HTTP connection, on the I/O loop: its requests in order, each read within the
// request limit, the connection closed after the idle limit between them.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(tcp::socket sock, std::shared_ptr<void> place, Discovery& disc, Frmw& frmw)
      : peer_(endpointText(sock)), stream_(std::move(sock)), place_(std::move(place)), disc_(disc), frmw_(frmw) {}

  void start() {
    waitingFirst().push_back(weak_from_this());
    awaitRequest();
  }

  // At the limit, a new connection takes the place of the oldest one that has not sent the head
  // of a whole request yet: that one is closed (a page sends its request at once; a client that
  // trickles a request in never holds a place a page needs). Null when every connection has.
  static std::shared_ptr<void> placeOfOldestWaiting() {
    auto& q = waitingFirst();
    while (!q.empty()) {
      auto c = q.front().lock();
      q.pop_front();
      if (c && !c->headRead_ && c->place_) {
        c->headRead_ = true;
        auto place = std::move(c->place_);
        beast::error_code ignored;
        c->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        c->stream_.close();
        return place;
      }
    }
    return nullptr;
  }

 private:
  // The connections that have not sent a whole request head yet, oldest first (I/O thread; an
  // entry is dropped when the oldest is looked for, or when older ones have gone).
  static std::deque<std::weak_ptr<HttpConn>>& waitingFirst() {
    static std::deque<std::weak_ptr<HttpConn>> q;
    while (!q.empty()) {
      auto c = q.front().lock();
      if (c && !c->headRead_) break;
      q.pop_front();
    }
    return q;
  }

  // Waits for the first byte of the next request: the idle limit.
  void awaitRequest() {
    if (buf_.size() > 0) {  // it has begun already
      readRequest();
      return;
    }
    stream_.expires_after(kIdleLimit);
    stream_.async_read_some(buf_.prepare(kFirstRead), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return;  // idle too long, or gone: the connection ends
      self->buf_.commit(n);
      self->guarded([&] { self->readRequest(); });
    });
  }

  // The rest of the request, head and body: the request limit, for both together.
  void readRequest() {
    parser_.emplace();
    parser_->body_limit(boost::none);
    stream_.expires_after(kRequestLimit);
    http::async_read_header(stream_, buf_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;  // too slow, malformed or gone: the connection ends
      self->guarded([&] { self->readBody(); });
    });
  }

  // The body, within the limit of where the request goes: a firmware image may be large.
  void readBody() {
    headRead_ = true;
    const auto& head = parser_->get();
    const auto where = requestPath(head.target());
    const Route r = where ? chooseRoute(*where, header(head, http::field::upgrade), head.method() == http::verb::post)
                          : Route::empty;
    // An image is refused by its head alone: nothing of a body that is not wanted is kept.
    if (r == Route::frmwImport &&
        (!hostAllowed(header(head, http::field::host), kPort) ||
         !originAllowed(header(head, http::field::origin), header(head, http::field::host))))
      return unread(std::make_shared<http::response<http::string_body>>(refusal(head, http::status::forbidden).res));
    const std::uint64_t limit = bodyLimit(r);
    if (parser_->content_length() && *parser_->content_length() > limit) return tooLarge(r);
    parser_->body_limit(limit);
    http::async_read(stream_, buf_, *parser_, [self = shared_from_this(), r](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->guarded([&] { self->tooLarge(r); });
      if (ec) return;  // too slow, malformed or gone: the connection ends
      self->guarded([&] { self->answer(); });
    });
  }

  // A body over its route's limit: 413, said in the route's own terms, and the connection ends.
  void tooLarge(Route r) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::payload_too_large, parser_->get().version());
    if (r == Route::frmwImport) {
      res->set(http::field::content_type, "application/json");
      res->body() = toPage::frmwImport("refused", "", "", "", "larger than 16 MiB");
      logLine("Frmw import: refused: a body larger than 16 MiB");
    }
    res->keep_alive(false);
    res->prepare_payload();
    unread(std::move(res));
  }

  // An answer given before the body was read; the connection ends after it. What the client
  // still sends is read and dropped first (up to a bound, within the request limit), so that
  // closing does not reset the connection before the client has read the answer.
  void unread(std::shared_ptr<http::response<http::string_body>> res) {
    stream_.expires_after(kWriteLimit);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return;
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->stream_.expires_after(kRequestLimit);
      self->drain(2 * bodyLimit(Route::frmwImport));
    });
  }

  void drain(std::size_t left) {
    stream_.async_read_some(asio::buffer(sink_), [self = shared_from_this(), left](beast::error_code ec, std::size_t n) {
      if (!ec && n < left) self->drain(left - n);
    });
  }

  void answer() {
    auto req = parser_->release();
    Answer a = answerRequest(req);
    if (a.websocket) {
      stream_.expires_never();
      serveWebSocket(stream_.release_socket(), std::move(req), peer_, std::move(place_), disc_, frmw_);
      return;
    }
    if (a.import) {
      // One import at a time, written off the loop; the answer is written on it.
      stream_.expires_never();
      importOne(shared_from_this(), std::make_shared<http::request<http::string_body>>(std::move(req)));
      return;
    }
    if (req.method() == http::verb::head) {
      auto head = std::make_shared<http::response<http::empty_body>>(a.res.base());
      head->content_length(a.res.body().size());
      head->keep_alive(a.res.keep_alive());
      write(std::move(head), a.close);
    } else {
      write(std::make_shared<http::response<http::string_body>>(std::move(a.res)), a.close);
    }
  }

  friend void importOne(std::shared_ptr<HttpConn>, std::shared_ptr<http::request<http::string_body>>);
  // On the loop: the answer to an import, written; the connection goes on as after any answer.
  void answerImport(std::shared_ptr<http::response<http::string_body>> res, bool close) {
    guarded([&] { write(std::move(res), close); });
  }

  template <class Msg>
  void write(std::shared_ptr<Msg> msg, bool close) {
    stream_.expires_after(kWriteLimit);
    http::async_write(stream_, *msg, [self = shared_from_this(), msg, close](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (close) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->guarded([&] { self->awaitRequest(); });
    });
  }

  // Nothing that goes wrong here reaches beyond this connection.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      logLine("connection " + peer_ + ": " + e.what());
    }
  }

  static constexpr std::size_t kFirstRead = 4096;
  const std::string peer_;
  beast::tcp_stream stream_;
  std::array<char, 65536> sink_{};
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<void> place_;
  bool headRead_ = false;  // a whole request head has arrived on this connection
  Discovery& disc_;
  Frmw& frmw_;
};

// Imports wait for the one before them: two images of one name are never written at once. Loop.
bool importing = false;
std::deque<std::function<void()>>& importsWaiting() {
  static std::deque<std::function<void()>> q;
  return q;
}

void importNext() {
  auto& q = importsWaiting();
  if (importing || q.empty()) return;
  importing = true;
  auto next = std::move(q.front());
  q.pop_front();
  next();
}

// The image written on the pool; its answer, back on the loop, then the next import.
void importOne(std::shared_ptr<HttpConn> self, std::shared_ptr<http::request<http::string_body>> req) {
  importsWaiting().push_back([self, req] {
    auto res = std::make_shared<http::response<http::string_body>>();
    auto done = [self, res, close = !req->keep_alive()] {
      importing = false;
      self->answerImport(res, close);
      importNext();
    };
    try {
      runOnPool([req, res, done] {
        try {
          *res = importAnswer(*req);
        } catch (const std::exception& e) {
          logLine(std::string("Frmw import: failed: ") + e.what());
          *res = failedImport(*req, e.what());
        }
        ioLoop::post(done);
      });
    } catch (const std::exception& e) {
      logLine(std::string("Frmw import: ") + e.what());
      *res = failedImport(*req, e.what());
      done();
    }
  });
  importNext();
}

// A connection beyond the limit: a short 503, then the connection ends once the client has read
// it (or after the write limit).
class Refusal : public std::enable_shared_from_this<Refusal> {
 public:
  explicit Refusal(tcp::socket sock) : sock_(std::move(sock)), timer_(sock_.get_executor()) { ++refusing; }
  ~Refusal() { --refusing; }

  // Refusals under way at once.
  static inline std::size_t refusing = 0;

  void start() {
    timer_.expires_after(kRefusalLimit);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->end();
    });
    asio::async_write(sock_, asio::buffer(kBusy), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      beast::error_code ignored;
      self->sock_.shutdown(tcp::socket::shutdown_send, ignored);
      self->drain();
    });
  }

 private:
  // Reads what the client sent until it closes, so that the close does not reset the answer.
  void drain() {
    sock_.async_read_some(asio::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->end();
      self->drain();
    });
  }
  void end() {
    beast::error_code ignored;
    timer_.cancel();
    sock_.close(ignored);
  }

  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 21\r\n"
      "Connection: close\r\n\r\ntoo many connections\n";
  tcp::socket sock_;
  asio::steady_timer timer_;
  std::array<char, 1024> sink_{};
};

// One listening socket and its accept loop, on the I/O loop.
class Listener {
 public:
  Listener(Discovery& disc, Frmw& frmw) : acc_(ioLoop::context()), backoffTimer_(ioLoop::context()), disc_(disc), frmw_(frmw) {}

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

  void acceptNext() {
    try {
      acc_.async_accept(ioLoop::context(), [this](const boost::system::error_code& ec, tcp::socket sock) {
        accepted(ec, std::move(sock));
      });
    } catch (const std::exception&) {
      failed(boost::system::errc::make_error_code(boost::system::errc::not_enough_memory));
    }
  }

 private:
  void accepted(const boost::system::error_code& ec, tcp::socket sock) {
    if (ec) {
      failed(ec);
      return;
    }
    failing_ = false;
    backoff_ = kAcceptBackoffFirst;
    try {
      serve(std::move(sock));
    } catch (const std::exception& e) {
      // This connection is closed, the others go on.
      logLine(std::string("connection: ") + e.what());
    }
    acceptNext();
  }

  void serve(tcp::socket sock) {
    if (served < kMaxConnections) {
      full_ = false;
      taking_ = false;
      std::make_shared<HttpConn>(std::move(sock), takePlace(), disc_, frmw_)->start();
      return;
    }
    if (auto place = HttpConn::placeOfOldestWaiting()) {
      if (!taking_)
        logLine("connection limit: " + std::to_string(kMaxConnections) +
                " connections are open, a new one takes the place of the oldest that has not sent a whole request");
      taking_ = true;
      std::make_shared<HttpConn>(std::move(sock), std::move(place), disc_, frmw_)->start();
      return;
    }
    if (!full_)
      logLine("connection limit: " + std::to_string(kMaxConnections) +
              " connections are open, further ones are answered 503 until one ends");
    full_ = true;
    if (Refusal::refusing < kMaxRefusals) std::make_shared<Refusal>(std::move(sock))->start();
  }

  // One log line for a run of failures; the next try comes after a pause.
  void failed(const boost::system::error_code& ec) {
    if (!failing_) logLine("accept: " + ec.message());
    failing_ = true;
    try {
      backoffTimer_.expires_after(backoff_);
      backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kAcceptBackoffMax);
      backoffTimer_.async_wait([this](const boost::system::error_code&) { acceptNext(); });
    } catch (const std::exception& e) {
      logLine(std::string("listener: ") + e.what());
    }
  }

  tcp::acceptor acc_;
  asio::steady_timer backoffTimer_;
  Discovery& disc_;
  Frmw& frmw_;
  bool failing_ = false;
  inline static bool full_ = false;  // the limit was reached and logged, shared by the listeners
  inline static bool taking_ = false;  // a place was taken over at the limit, and logged
  std::chrono::milliseconds backoff_ = kAcceptBackoffFirst;
};

}  // namespace

namespace {

// Opens, binds and listens on `port`; the error's description, empty on success.
std::string listen(std::list<Listener>& listeners, unsigned short port, bool everyAddress, Discovery& disc, Frmw& frmw) {
  auto listenError = [&](const tcp::endpoint& ep, const boost::system::error_code& ec) {
    return "listen tcp " + endpointText(ep) + ": " + ec.message();
  };
  if (everyAddress) {
    // One dual-stack socket; IPv4 alone where the system has no IPv6.
    auto& l = listeners.emplace_back(disc, frmw);
    tcp::endpoint any6(tcp::v6(), port), any4(tcp::v4(), port);
    auto ec = l.open(any6, true);
    if (ec && ec != asio::error::address_in_use) ec = l.open(any4, false);
    if (ec) return listenError(any6, ec);
  } else {
    tcp::endpoint lo4(asio::ip::address_v4::loopback(), port), lo6(asio::ip::address_v6::loopback(), port);
    if (auto ec = listeners.emplace_back(disc, frmw).open(lo4, false)) return listenError(lo4, ec);
    // ::1 as well, unless the system has no IPv6; taken by someone else is an error as for IPv4.
    if (auto ec = listeners.emplace_back(disc, frmw).open(lo6, false)) {
      if (ec == asio::error::address_in_use) return listenError(lo6, ec);
      listeners.pop_back();
    }
  }
  return {};
}

awaitable<void> startServing(bool everyAddress, Discovery& disc, Frmw& frmw) {
  static std::list<Listener> listeners;  // they serve until the process ends
  std::string err = co_await offLoop([] { return openbrowser("http://localhost:" + std::to_string(kPort)); });
  if (err.empty()) err = listen(listeners, kPort, everyAddress, disc, frmw);
  if (!err.empty()) {
    logLine(err);
    endProcess(1);
  }
  for (auto& l : listeners) l.acceptNext();
}

}  // namespace

void mux(bool everyAddress, Discovery& disc, Frmw& frmw) {
  spawn(startServing(everyAddress, disc, frmw), "server");
  ioLoop::runHere();
}

}  // namespace kelva
