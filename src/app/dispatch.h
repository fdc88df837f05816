#pragma once
// The page's messages: the envelope, and the one table from each message ("Type", "Cmd") to the
// command that handles it.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.h"
#include "frmw/frmw.h"
#include "platform/pageconn.h"

namespace kelva {

// One read of the page's connection gives a whole message, or the next this many bytes of a
// longer one; each piece is decoded on its own.
constexpr std::size_t kPieceBytes = 1024;

// A message the session must end for; what() is the reason for the log.
struct SessionFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a command works with: the page's connection, the two shared objects, and what the page's
// firmware commands remember. Loop.
struct PageContext {
  PageConn& conn;
  Discovery& disc;
  Frmw& frmw;
  FrmwPage& page;
  // A scan of this page waits for another page's firmware command, set aside (it is shared with
  // that scan, which may outlive the session).
  std::shared_ptr<bool> scanWaits = std::make_shared<bool>(false);
};

struct PageCommand;

// One entry of the table of page messages.
struct PageRoute {
  const char* type;  // "Type"
  const char* cmd;   // "Cmd"; null for every other text of this "Type" (the device commands)
  bool firmware;     // a firmware command: the program does not end while it runs
  // A coroutine on the loop; `c` and `ctx` live until it is over.
  boost::asio::awaitable<void> (*run)(const PageCommand& c, PageContext& ctx);
};

// The table, in its order.
const std::vector<PageRoute>& pageRoutes();

// One read of the page's connection, decoded: its entry of the table with the command's name and
// "Data" (an object; {} when the message has none), or the decoder's description of why the text
// could not be read. Neither: dropped without a word.
struct PageCommand {
  const PageRoute* route = nullptr;
  std::string cmd;
  nlohmann::json data = nlohmann::json::object();
  std::optional<std::string> unreadable;  // set: not JSON, a number out of range, invalid UTF-8, ...
};

// Decodes one read without acting on it and without logging. Throws SessionFault when the value
// is not an object with an object "Payload", or when a "frmw" message has no text "Cmd"; nothing
// else escapes. Everything else that the table does not hold is dropped: a "Type" other than the
// texts "discovery" and "frmw", a "discovery" message without a text "Cmd", a "frmw" command of
// another name.
PageCommand decodeMessage(std::string_view text);

// Decodes one read of the page's connection and runs its command to the end, on the loop. Text
// the decoder cannot read logs "unmarshall: " and the decoder's description. Throws SessionFault
// as decodeMessage does, or when a command meets a payload it cannot use; anything else a command
// throws passes through (the session ends on it in the same way). A firmware command counts as
// running for the exit timer while it runs; once the program is ending (asked in its console),
// one that would act on a device is refused, in words the page shows, unless it takes a device
// out of service mode. A scan that has to wait for another page's firmware command is told
// "discoveryWait" and set aside: this returns at once, and the scan runs when the lane is free
// (nothing for a page that has gone by then), followed by "discoveryDone". A further scan asked
// for meanwhile joins it.
boost::asio::awaitable<void> dispatchMessage(std::string text, PageContext& ctx);

// Takes the device this page holds in service mode out of it (a firmware command as the page's
// "off" would be), nothing when it holds none; for the program's end.
boost::asio::awaitable<void> leaveServiceMode(PageContext& ctx);

}  // namespace kelva
