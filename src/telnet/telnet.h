#pragma once
// The telnet session to a device's switch: connection, option negotiation, the removal of
// command sequences from the switch's output, and the login dialogues of both switch families.
// Everything here runs on the process's I/O loop: the reader and the writer are coroutines of
// the session, and its caller's dialogue is a coroutine that takes the reader's blocks.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telnet/cli.h"

namespace kelva {

// What one read from the switch turns into: the bytes for the caller (command sequences taken
// out), the answers to write back, each as one write and in this order, and whether the block
// goes to the caller. A read that holds " the CLI by " is answered with "\r" instead of being
// handed over; a read of command sequences only hands nothing over.
struct telnetFiltered {
  std::string block;
  std::vector<std::string> writes;
  bool handOver = false;
};

// Filters one read on its own: nothing is carried over from earlier reads.
telnetFiltered filterTelnetRead(std::string_view read);

// The seven three-byte offers the session makes before it reads anything, in order.
const std::vector<std::string>& telnetOpeningOffers();

// Time limits of a session.
struct telnetLimits {
  std::chrono::steady_clock::duration connect = std::chrono::seconds(5);
  // Every wait of the caller for switch output, each wait of the logins included.
  std::chrono::steady_clock::duration wait = std::chrono::seconds(10);
  // The whole TP-Link login, however often the switch asks again.
  std::chrono::steady_clock::duration login = std::chrono::seconds(60);
  // Every write to the switch, the reader's answers included: a switch that takes no data for
  // this long ends the session.
  std::chrono::steady_clock::duration write = std::chrono::seconds(10);
  // After the caller is done, the reader keeps reading (and discarding) what the switch still
  // sends, and closes the connection once the switch has been silent this long ...
  std::chrono::steady_clock::duration grace = std::chrono::seconds(2);
  // ... or this long after the caller was done at the latest.
  std::chrono::steady_clock::duration drainCap = std::chrono::seconds(30);
};

// Blocks of switch output from the reader to the caller, without room: the reader reads on only
// once the caller has taken the block.
using telnetDataChan = boost::asio::experimental::channel<void(boost::system::error_code, std::string)>;

// Whether a block is the one a wait is for.
using blockTest = std::function<bool(const std::string&)>;

class telnet : public std::enable_shared_from_this<telnet> {
 public:
  using clock = std::chrono::steady_clock;

  using limits = telnetLimits;

  // Connects to ip:port and starts the reader, or gives null with `err` set to the error's
  // description (nothing is logged). The session stays usable until the returned pointer's last
  // copy goes: then the caller is done, later blocks are discarded and the reader closes the
  // connection at the end of the stream, after the switch's silence or at the drain limit.
  static boost::asio::awaitable<std::shared_ptr<telnet>> New(std::string ip, std::string& err,
                                                             unsigned short port = 23, limits lim = telnetLimits());

  ~telnet();
  telnet(const telnet&) = delete;
  telnet& operator=(const telnet&) = delete;

  // Sends exactly these bytes as one write; writes of the caller and of the reader never
  // interleave. False when the bytes did not go out: a write that the switch does not take
  // within the write limit logs one line naming the switch and ends the session (every wait
  // and write after it ends at once); other failures are not logged.
  boost::asio::awaitable<bool> Write(std::string bytes);

  // Takes blocks until one satisfies `fits` and gives it. Blocks taken before it are appended
  // to `taken` when given (the matching one too). Gives nothing after logging one line naming
  // the switch and `what` when the time limit passes, or when the stream has ended.
  boost::asio::awaitable<std::optional<std::string>> Await(blockTest fits, std::string what,
                                                           std::vector<std::string>* taken = nullptr);

  // TP-Link: answers the login dialogue until the privileged prompt, logs "telnet logged in",
  // writes "\r" and gives true. Each wait for the switch has the wait limit, the whole dialogue
  // the login limit. False when a limit ran out, the session ended, or the switch asked for the
  // user again after the password, refusing the login (each logged).
  boost::asio::awaitable<bool> LoginTpLink(std::string user, std::string password);
  // Aruba: the five waits and five lines of its login, ending right after the last line without
  // waiting for its answer. False when a wait ran out or the session ended (logged).
  boost::asio::awaitable<bool> LoginAruba();

  // The switch's answer to one line of a dialogue.
  struct lineResult {
    enum class end {
      answered,  // the prompt came (the line may still have been refused: see `error`)
      noPrompt,  // the time limit passed first
      ended,     // the session ended first (or the line did not go out)
    };
    end how = end::ended;
    std::string text;                  // everything the switch sent after the line, in order
    std::optional<std::string> error;  // the line of `text` that shows one of the CLI's error forms
    std::string why;                   // noPrompt, ended: in words, without the switch's address
  };
  // Writes `line` as one write and takes the switch's answer to it: the blocks up to the prompt
  // that ends it (lineAnswer; `commands`: how many prompts answer the line), within `limit`.
  // Nothing is logged here but a write the switch does not take (see Write): the caller names
  // the line.
  boost::asio::awaitable<lineResult> Command(std::string line, cliFamily family, int commands, clock::duration limit);

  // Ends the session now: the connection is closed, what the switch still sends is not read, and
  // every wait and write after it ends at once. For a dialogue that cannot go on.
  void Close();

  const std::string& address() const { return ip_; }

  // Why the dialogue could not go on, in words, once a wait, a write or the login has failed
  // (what the session logged, without the switch's address).
  std::string failure() const;

  // How callers recognise a prompt in a block (blocks are never empty): a TP-Link prompt is its
  // last byte "#"; an Aruba prompt is "#" followed by one more byte.
  static bool tpLinkPrompt(const std::string& block) { return cliPrompt(cliFamily::tpLink, block); }
  static bool arubaPrompt(const std::string& block) { return cliPrompt(cliFamily::aruba, block); }

  // Blocks from the reader to the caller (telnetDataChan). Closed when the stream ends or the
  // session is over: a receive then ends with an error.
  telnetDataChan DataChan;

 private:
  telnet(std::string ip, limits lim);
  boost::asio::awaitable<std::optional<std::string>> awaitUntil(const blockTest& fits, const std::string& what,
                                                                clock::time_point deadline,
                                                                std::vector<std::string>* taken,
                                                                const std::string& expired);
  // Logs "telnet <ip>: " and `reason`, the line that tells how the dialogue ended, unless one was
  // logged already.
  void tellEnd(const std::string& reason);
  // Keeps the first reason the dialogue failed for.
  void noteFailure(const std::string& reason);

  // The reader, the writer and their parts (telnet.cpp).
  struct io;
  struct writeTicket;
  static boost::asio::awaitable<void> reader(std::shared_ptr<telnet> self);
  static boost::asio::awaitable<void> writer(std::shared_ptr<telnet> self);
  // Queues one write; the ticket (when asked for) tells once it is over, and how.
  std::shared_ptr<writeTicket> queueWrite(std::string bytes, bool ticket);
  boost::asio::awaitable<boost::system::error_code> written(std::shared_ptr<writeTicket> t);
  void writeExpired();
  void callerDone();
  void armDrainTimer();
  void closeConnection();

  std::string ip_;
  limits lim_;
  std::unique_ptr<io> io_;
  // Set once a write ran out of time: the session is over.
  bool broken_ = false;
  // Set when the switch ended the stream (or a read failed) before the caller was done.
  bool streamEnded_ = false;
  // Set once the dialogue's end has been logged: a wait and a write that run out at about the
  // same moment give one line.
  bool endTold_ = false;
  std::string failure_;
};

}  // namespace kelva
