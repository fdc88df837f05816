#include "app/session.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/dispatch.h"
#include "app/exittimer.h"
#include "app/notice.h"
#include "app/outbox.h"
#include "platform/log.h"
#include "platform/co.h"
#include "platform/loop.h"
#include "platform/pagemsg.h"

namespace kelva {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A write to the page that has not completed by then ends the session.
constexpr auto kWriteLimit = std::chrono::seconds(10);
constexpr const char* kWriteLimitText = "10 s";
// How long our close frame waits for the page's.
constexpr auto kCloseGrace = std::chrono::seconds(2);
// The handshake's answer leaves within this time.
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
// Replies waiting for the page beyond this hold back the session's next message, so that a page
// that sends and never reads cannot make the program pile up answers.
constexpr std::size_t kBacklogLimit = 256 * 1024;
// So do log lines beyond this (half the lane): a page's own messages, each logging a line, cannot
// make its log lane overflow while it reads.
constexpr std::size_t kLogBacklogLimit = Outbox::kLogLimit / 2;

// How a connection ended, as its session reports it.
struct LinkEnd {
  bool endOfStream = false;  // the page closed in order: arms the exit timer
  bool logged = false;       // its log line is already written
  std::string what;          // the log line otherwise
};

// What the session takes from its connection: the bytes of one read, or the end.
struct Piece {
  std::string bytes;
  std::optional<LinkEnd> end;
};

// One page's connection, on the I/O loop: the stream, a reader coroutine that reads one piece
// ahead of the session, and a writer coroutine that takes the page's messages from the outbox one
// whole message at a time. Messages may be given from another thread (a firmware command that is
// still blocking code): they are handed to the loop.
class WsLink : public std::enable_shared_from_this<WsLink> {
 public:
  WsLink(tcp::socket sock, std::string peer, std::shared_ptr<void> place)
      : ws_(std::move(sock)),
        writeTimer_(ioLoop::context()),
        closeTimer_(ioLoop::context()),
        pieces_(ioLoop::context(), 0),
        peer_(std::move(peer)),
        place_(std::move(place)) {}

  const std::string& peer() const { return peer_; }

  // The handshake, before anything else, within the handshake limit.
  awaitable<beast::error_code> accept(http::request<http::string_body> req) {
    ws_.read_message_max(0);     // a long message is read in pieces, each on its own
    ws_.auto_fragment(false);    // every message one frame, whatever its size
    ws_.text(true);
    ws_.set_option(websocket::stream_base::timeout{kHandshakeLimit, websocket::stream_base::none(), false});
    auto [ec] = co_await ws_.async_accept(req, asTuple);
    co_return ec;
  }

  // The reader and the writer start.
  void start() {
    auto self = shared_from_this();
    spawn(reader(self), "websocket " + peer_);
    spawn(writer(self), "websocket " + peer_);
  }

  // Session: the next piece of the page's messages, or the end. Waits while the replies (or the
  // log lines) not yet written exceed their backlog limit.
  awaitable<Piece> next() {
    while (!end_ && (outbox_.backlog() > kBacklogLimit || outbox_.logWaiting() > kLogBacklogLimit))
      co_await drained_.wait();
    if (!end_) {
      auto [ec, piece] = co_await pieces_.async_receive(asTuple);
      if (!ec) co_return Piece{std::move(piece), std::nullopt};
    }
    co_return Piece{{}, end_ ? end_ : LinkEnd{false, true, ""}};
  }

  // Any thread: queues one message for the page and returns at once. Dropped once the
  // connection can no longer carry it.
  void send(std::string text) {
    if (!ioLoop::onIoThread()) {
      ioLoop::post([self = shared_from_this(), text = std::move(text)]() mutable { self->send(std::move(text)); });
      return;
    }
    if (dead_) return;
    outbox_.push(std::move(text));
    more_.notify();
  }

  // Whether every reply queued so far has been written (or the page is gone).
  bool settled() const { return dead_ || (!writing_ && outbox_.backlog() == 0); }

  // Whether the connection has ended.
  bool gone() const { return end_.has_value() || dead_; }

  // From now on the page gets the log, the kept entries first. Once is enough.
  void subscribeLog() {
    if (logKey_) return;
    logKey_ = addLogListener([self = shared_from_this()](const std::string& entry) { self->pushLog(entry); });
  }

  // Once, when the session ends: the replies already queued go out, then a close frame with
  // status 1000, then the TCP connection is closed.
  void finish() {
    if (logKey_) removeLogListener(logKey_);
    logKey_ = 0;
    sessionOver_ = true;
    pieces_.close();
    more_.notify();
  }

 private:
  // Called by the log on the loop: queues the entry and returns at once. A page that does not
  // read loses the oldest entries (Outbox), never holds up the log.
  void pushLog(const std::string& entry) {
    if (dead_) return;
    outbox_.pushLog(toPage::log(entry));
    more_.notify();
  }

  // One piece at a time, handed to the session once it takes it: a piece is whole when its
  // message is done or it holds 1024 bytes, however the bytes came over TCP.
  static awaitable<void> reader(std::shared_ptr<WsLink> self) {
    std::array<char, kPieceBytes> buf{};
    for (;;) {
      std::size_t have = 0;
      for (;;) {
        auto [ec, n] = co_await self->ws_.async_read_some(asio::buffer(buf.data() + have, kPieceBytes - have), asTuple);
        if (ec) {
          const bool eof = ec == websocket::error::closed || ec == asio::error::eof;
          std::string what = eof ? "EOF" : ec.message();
          if (!eof && ec == asio::error::operation_aborted && !self->writeError_.empty()) what = self->writeError_;
          self->endWith({eof, false, what});
          co_return;
        }
        have += n;
        if (self->ws_.is_message_done() || have >= kPieceBytes) break;
      }
      auto [ec] = co_await self->pieces_.async_send({}, std::string(buf.data(), have), asTuple);
      if (ec) co_return;  // the session is over
    }
  }

  // The page's messages in order, each within the write limit; at the session's end the close.
  static awaitable<void> writer(std::shared_ptr<WsLink> self) {
    for (;;) {
      std::optional<std::string> m;
      if (!self->dead_) m = self->outbox_.take();
      if (!m) {
        if (self->sessionOver_ || self->dead_) break;
        co_await self->more_.wait();
        continue;
      }
      self->current_ = std::move(*m);
      self->writing_ = true;
      const auto seq = ++self->writeSeq_;
      self->writeTimer_.expires_after(kWriteLimit);
      self->writeTimer_.async_wait([self, seq](beast::error_code ec) {
        if (!ec && seq == self->writeSeq_ && self->writing_) self->stalled();
      });
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(self->current_), asTuple);
      self->writing_ = false;
      self->writeTimer_.cancel();
      self->outbox_.written();
      self->current_.clear();
      if (ec) {
        // The connection is broken; the session learns of it from its next read. What is still
        // queued, and what the command writes later, is dropped.
        if (self->writeError_.empty()) self->writeError_ = ec.message();
        self->dead_ = true;
        self->outbox_.clear();
      }
      self->drained_.notify();
    }
    self->drained_.notify();
    // Once the session has ended and the last reply has left (or been dropped).
    while (!self->sessionOver_) co_await self->more_.wait();
    co_await self->closeGracefully();
  }

  // The close frame, waiting for the page's within the grace; then the TCP connection closes.
  awaitable<void> closeGracefully() {
    dead_ = true;
    if (ws_.is_open() && ws_.next_layer().is_open()) {
      closeTimer_.expires_after(kCloseGrace);
      closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->closeSocket();  // the page never answered our close frame
      });
      co_await ws_.async_close(websocket::close_code::normal, asTuple);
    }
    closeSocket();
  }

  // A write has not completed within the limit. The session ends; a command it is running goes
  // on to its end without the page.
  void stalled() {
    const bool report = !sessionOver_;
    dead_ = true;
    outbox_.clear();
    if (report)
      logLine("websocket " + peer_ + ": session ended: a write to the page did not complete within " + kWriteLimitText);
    endWith({false, true, ""});
    closeSocket();
  }

  // Ends every operation on the connection.
  void closeSocket() {
    writeTimer_.cancel();
    closeTimer_.cancel();
    auto& s = ws_.next_layer();
    if (!s.is_open()) return;
    ioLoop::closeNow(s);
  }

  void endWith(LinkEnd e) {
    if (!end_) end_ = std::move(e);
    pieces_.close();  // a session waiting for a piece learns of the end
    drained_.notify();
  }

  websocket::stream<tcp::socket> ws_;
  asio::steady_timer writeTimer_;
  asio::steady_timer closeTimer_;
  // The pieces read, one at a time from the reader to the session.
  asio::experimental::channel<void(beast::error_code, std::string)> pieces_;
  const std::string peer_;
  std::shared_ptr<void> place_;  // one of the server's connection places

  Event more_;     // a message to write, or the session's end
  Event drained_;  // a write is over, or the connection ended
  unsigned long long writeSeq_ = 0;
  std::string current_;
  std::string writeError_;
  std::optional<LinkEnd> end_;
  Outbox outbox_;
  bool writing_ = false;  // a write is under way
  bool dead_ = false;     // nothing more goes to the page
  bool sessionOver_ = false;
  std::uint64_t logKey_ = 0;  // the log listener, while the page gets the log
};

// What a session keeps; shared with what may outlast a message (the device taken out of service
// mode as the program ends).
struct SessionState {
  SessionState(std::shared_ptr<WsLink> l, Discovery& disc, Frmw& frmw)
      : link(l),
        conn{[l](const std::string& text) { l->send(text); }, l->peer(), [l] { l->subscribeLog(); },
             [l] { return l->gone(); }},
        ctx{conn, disc, frmw, page} {}
  std::shared_ptr<WsLink> link;
  PageConn conn;
  FrmwPage page;  // the device this page put in service mode, its last firmware listing
  PageContext ctx;
};

awaitable<void> releaseServiceMode(std::shared_ptr<SessionState> s, std::function<void()> done) {
  try {
    co_await leaveServiceMode(s->ctx);
  } catch (const std::exception& e) {
    logLine("websocket " + s->conn.peer + ": service mode: " + e.what());
  }
  done();
}

// The session (`wsHandler`), a coroutine on the loop: one piece at a time, each decoded and run
// to its end before the next is taken (a scan that waits for another page's firmware command is
// set aside, see dispatchMessage).
awaitable<void> wsHandler(std::shared_ptr<WsLink> link, Discovery& disc, Frmw& frmw) {
  const std::string peer = link->peer();
  bool endOfStream = false;
  try {
    logLine("Discovery websocket connected");
    auto state = std::make_shared<SessionState>(link, disc, frmw);
    // Once the page has gone, the devices it held in service mode may be taken over.
    struct letGo {
      Frmw& f;
      const FrmwPage& p;
      ~letGo() { f.PageClosed(p); }
    } held{frmw, state->page};
    // Notices for every page (the program about to end) reach this one until the session ends.
    struct noticed {
      std::size_t key;
      ~noticed() { pageNotice::remove(key); }
    } notices{pageNotice::add(
        state->conn.write, [link] { return link->settled(); },
        [state](std::function<void()> done) {
          spawn(releaseServiceMode(state, std::move(done)), "websocket " + state->conn.peer);
        })};
    while (true) {
      Piece p = co_await link->next();
      if (p.end) {
        if (!p.end->logged) logLine(p.end->what);
        endOfStream = p.end->endOfStream;
        break;
      }
      exitTimer::messageRead();
      try {
        co_await dispatchMessage(std::move(p.bytes), state->ctx);
      } catch (const SessionFault& f) {
        logLine("websocket " + peer + ": session ended: " + f.what());
        break;
      }
    }
  } catch (const std::exception& e) {
    logLine("websocket " + peer + ": session ended: " + e.what());
  } catch (...) {
    logLine("websocket " + peer + ": session ended: unknown fault");
  }
  link->finish();
  exitTimer::sessionClosed(endOfStream);
}

awaitable<void> serve(std::shared_ptr<WsLink> link, http::request<http::string_body> req, Discovery& disc, Frmw& frmw) {
  if (auto ec = co_await link->accept(std::move(req))) {
    logLine(ec.message());
    co_return;
  }
  exitTimer::sessionOpened();
  link->start();
  co_await wsHandler(link, disc, frmw);
}

}  // namespace

void serveWebSocket(tcp::socket sock, http::request<http::string_body> req, const std::string& peer,
                    std::shared_ptr<void> place, Discovery& disc, Frmw& frmw) {
  auto link = std::make_shared<WsLink>(std::move(sock), peer, std::move(place));
  spawn(serve(link, std::move(req), disc, frmw), "websocket " + peer);
}

}  // namespace kelva
