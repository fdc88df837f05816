#include "app/session.h"

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "app/dispatch.h"
#include "app/exittimer.h"
#include "app/notice.h"
#include "app/outbox.h"
#include "platform/log.h"
#include "platform/loop.h"
#include "platform/pagemsg.h"
#include "platform/task.h"

namespace kelva {

namespace asio = boost::asio;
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

// One page's connection. The stream, its buffer and the timers belong to the I/O loop (every
// member function marked "I/O" runs there); the session thread and the command handlers' tasks
// meet it only through the state under `mu_`.
class WsLink : public std::enable_shared_from_this<WsLink> {
 public:
  WsLink(tcp::socket sock, std::string peer, std::shared_ptr<void> place)
      : ws_(std::move(sock)),
        writeTimer_(ioLoop::context()),
        closeTimer_(ioLoop::context()),
        peer_(std::move(peer)),
        place_(std::move(place)) {}

  const std::string& peer() const { return peer_; }

  // I/O: the handshake, before anything else, within the handshake limit; `then` gets its
  // outcome.
  template <class Then>
  void accept(http::request<http::string_body> req, Then then) {
    ws_.read_message_max(0);     // a long message is read in pieces, each on its own
    ws_.auto_fragment(false);    // every message one frame, whatever its size
    ws_.text(true);
    ws_.set_option(websocket::stream_base::timeout{kHandshakeLimit, websocket::stream_base::none(), false});
    auto r = std::make_shared<http::request<http::string_body>>(std::move(req));
    ws_.async_accept(*r, [self = shared_from_this(), r, then = std::move(then)](beast::error_code ec) mutable {
      self->guarded([&] { then(ec); });
    });
  }

  // I/O: the first read. Afterwards the next read starts when the session takes a piece.
  void start() { readMore(); }

  // Session: the next piece of the page's messages, or the end. Waits while the replies not yet
  // written exceed the backlog limit.
  Piece next() {
    ioLoop::mayWait("WsLink::next");
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return end_ || (inbox_ && outbox_.backlog() <= kBacklogLimit); });
    if (end_) return {{}, end_};
    Piece p{std::move(*inbox_), std::nullopt};
    inbox_.reset();
    lk.unlock();
    post([](WsLink& l) { l.readMore(); });
    return p;
  }

  // Any thread: queues one message for the page and returns at once. Dropped once the
  // connection can no longer carry it.
  void send(std::string text) {
    std::lock_guard lk(mu_);
    if (dead_) return;
    outbox_.push(std::move(text));
    kick();
  }

  // Any thread: whether every reply queued so far has been written (or the page is gone).
  bool settled() {
    std::lock_guard lk(mu_);
    return dead_ || (!writing_ && outbox_.backlog() == 0);
  }

  // Any thread: whether the connection has ended.
  bool gone() {
    std::lock_guard lk(mu_);
    return end_.has_value() || dead_;
  }

  // Session: from now on the page gets the log, the kept entries first. Once is enough.
  void subscribeLog() {
    if (logKey_) return;
    logKey_ = addLogListener([self = shared_from_this()](const std::string& entry) { self->pushLog(entry); });
  }

  // Session, when it ends; afterwards no entry comes any more.
  void unsubscribeLog() {
    if (logKey_) removeLogListener(logKey_);
    logKey_ = 0;
  }

  // Session, once, when it ends: the replies already queued go out, then a close frame with
  // status 1000, then the TCP connection is closed.
  void finish() {
    unsubscribeLog();
    {
      std::lock_guard lk(mu_);
      sessionOver_ = true;
      closeWanted_ = true;
    }
    post([](WsLink& l) { l.maybeClose(); });
  }

 private:
  // Runs `f` on the I/O loop, guarded.
  template <class F>
  void post(F f) {
    ioLoop::post([self = shared_from_this(), f] { self->guarded([&] { f(*self); }); });
  }

  // I/O: whatever escapes `f` ends the session as a broken connection would.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown fault");
    }
  }

  // I/O: something escaped a handler. The session ends as on a broken connection.
  void fail(const std::string& what) {
    endWith({false, false, "websocket " + peer_ + ": " + what});
    {
      std::lock_guard lk(mu_);
      dead_ = true;
      outbox_.clear();
    }
    closeSocket();
    maybeClose();
  }

  // Any thread, called by the log with its lock held: queues the entry and returns at once. A
  // page that does not read loses the oldest entries (Outbox), never holds up the log.
  void pushLog(const std::string& entry) {
    std::string text = toPage::log(entry);
    std::lock_guard lk(mu_);
    if (dead_) return;
    outbox_.pushLog(std::move(text));
    kick();
  }

  // With `mu_` held: the I/O thread starts writing unless it is already at it.
  void kick() {
    if (!writing_) {
      writing_ = true;
      post([](WsLink& l) { l.writeNext(); });
    }
  }

  // I/O
  void readMore() {
    if (readBusy_ || closing_) return;
    readBusy_ = true;
    ws_.async_read_some(asio::buffer(rbuf_.data() + have_, kPieceBytes - have_),
                        [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                          self->guarded([&] { self->onRead(ec, n); });
                        });
  }

  // I/O: a piece is whole when its message is done or it holds 1024 bytes, however the bytes
  // came over TCP.
  void onRead(beast::error_code ec, std::size_t n) {
    readBusy_ = false;
    if (ec) {
      const bool eof = ec == websocket::error::closed || ec == asio::error::eof;
      std::string what = eof ? "EOF" : ec.message();
      if (!eof && ec == asio::error::operation_aborted && !writeError_.empty()) what = writeError_;
      endWith({eof, false, what});
      return;
    }
    have_ += n;
    if (!ws_.is_message_done() && have_ < kPieceBytes) {
      readMore();
      return;
    }
    std::lock_guard lk(mu_);
    inbox_.emplace(rbuf_.data(), have_);
    have_ = 0;
    cv_.notify_all();
  }

  // I/O
  void writeNext() {
    bool idle;
    {
      std::lock_guard lk(mu_);
      std::optional<std::string> m;
      if (!dead_) m = outbox_.take();
      idle = !m;
      if (idle)
        writing_ = false;  // from here on `send` may post the next writeNext
      else
        current_ = std::move(*m);
    }
    if (idle) {
      maybeClose();
      return;
    }
    const auto seq = ++writeSeq_;
    writeTimer_.expires_after(kWriteLimit);
    writeTimer_.async_wait([self = shared_from_this(), seq](beast::error_code ec) {
      if (!ec && seq == self->writeSeq_ && self->writeBusy_) self->guarded([&] { self->onStalled(); });
    });
    writeBusy_ = true;
    ws_.async_write(asio::buffer(current_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->guarded([&] { self->onWritten(ec); });
    });
  }

  // I/O
  void onWritten(beast::error_code ec) {
    writeBusy_ = false;
    writeTimer_.cancel();
    {
      std::lock_guard lk(mu_);
      outbox_.written();
      if (ec) {
        // The connection is broken; the session learns of it from its next read. What is still
        // queued, and what the command writes later, is dropped.
        if (writeError_.empty()) writeError_ = ec.message();
        dead_ = true;
        outbox_.clear();
      }
      cv_.notify_all();
    }
    current_.clear();
    writeNext();
  }

  // I/O: a write has not completed within the limit. The session ends; a command it is running
  // goes on to its end without the page.
  void onStalled() {
    bool report;
    {
      std::lock_guard lk(mu_);
      report = !sessionOver_;
      dead_ = true;
      outbox_.clear();
    }
    if (report)
      logLine("websocket " + peer_ + ": session ended: a write to the page did not complete within " + kWriteLimitText);
    endWith({false, true, ""});
    closeSocket();
  }

  // I/O: once the session has ended and the last reply has left (or been dropped).
  void maybeClose() {
    {
      std::lock_guard lk(mu_);
      if (!closeWanted_ || writing_ || closing_) return;
      closing_ = true;
      dead_ = true;
    }
    if (!ws_.is_open() || !ws_.next_layer().is_open()) {
      closeSocket();
      return;
    }
    closeTimer_.expires_after(kCloseGrace);
    closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeSocket();  // the page never answered our close frame
    });
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) { self->closeSocket(); });
  }

  // I/O: ends every operation on the connection.
  void closeSocket() {
    writeTimer_.cancel();
    closeTimer_.cancel();
    auto& s = ws_.next_layer();
    if (!s.is_open()) return;
    ioLoop::closeNow(s);
  }

  void endWith(LinkEnd e) {
    std::lock_guard lk(mu_);
    if (!end_) end_ = std::move(e);
    cv_.notify_all();
  }

  websocket::stream<tcp::socket> ws_;
  asio::steady_timer writeTimer_;
  asio::steady_timer closeTimer_;
  const std::string peer_;
  std::shared_ptr<void> place_;  // one of the server's connection places

  // I/O thread only.
  std::array<char, kPieceBytes> rbuf_{};
  std::size_t have_ = 0;
  bool readBusy_ = false;
  bool writeBusy_ = false;
  unsigned long long writeSeq_ = 0;
  std::string current_;
  std::string writeError_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> inbox_;  // a piece the session has not taken yet
  std::optional<LinkEnd> end_;
  Outbox outbox_;
  bool writing_ = false;      // a write is queued or running on the I/O thread
  bool dead_ = false;         // nothing more goes to the page
  bool sessionOver_ = false;
  bool closeWanted_ = false;
  bool closing_ = false;

  // Session thread only.
  std::uint64_t logKey_ = 0;  // the log listener, while the page gets the log
};

// The session loop (`wsHandler`), on its own thread: one piece at a time, each decoded and run
// to its end before the next is taken.
void wsHandler(const std::shared_ptr<WsLink>& link, Discovery& disc, Frmw& frmw) {
  const std::string& peer = link->peer();
  bool endOfStream = false;
  try {
    logLine("Discovery websocket connected");
    PageConn conn{[link](const std::string& text) { link->send(text); }, peer, [link] { link->subscribeLog(); },
                  [link] { return link->gone(); }};
    FrmwPage page;  // the device this page put in service mode, its last firmware listing
    // Once the page has gone, the devices it held in service mode may be taken over.
    struct letGo {
      Frmw& f;
      const FrmwPage& p;
      ~letGo() { f.PageClosed(p); }
    } held{frmw, page};
    // Notices for every page (the program about to end) reach this one until the session ends.
    struct noticed {
      std::size_t key;
      ~noticed() { pageNotice::remove(key); }
    } notices{pageNotice::add(conn.write, [link] { return link->settled(); })};
    PageContext ctx{conn, disc, frmw, page};
    while (true) {
      Piece p = link->next();
      if (p.end) {
        if (!p.end->logged) logLine(p.end->what);
        endOfStream = p.end->endOfStream;
        break;
      }
      exitTimer::messageRead();
      try {
        dispatchMessage(p.bytes, ctx);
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

}  // namespace

void serveWebSocket(tcp::socket sock, http::request<http::string_body> req, const std::string& peer,
                    std::shared_ptr<void> place, Discovery& disc, Frmw& frmw) {
  auto link = std::make_shared<WsLink>(std::move(sock), peer, std::move(place));
  link->accept(std::move(req), [link, &disc, &frmw](beast::error_code ec) {
    if (ec) {
      logLine(ec.message());
      return;
    }
    exitTimer::sessionOpened();
    try {
      startDetached([link, &disc, &frmw] { wsHandler(link, disc, frmw); });
    } catch (const std::system_error& e) {
      exitTimer::sessionClosed(false);
      logLine("websocket " + link->peer() + ": no session: " + e.what());
      return;
    }
    link->start();
  });
}

}  // namespace kelva
