#pragma once
// The envelope of a message from the page and its hand-over to the two command handlers.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// One read of the page's connection, decoded: the handler it goes to and its payload, or the
// decoder's description of why the text could not be read.
struct PageCommand {
  enum class Handler { none, discovery, logSubscribe, frmw };
  Handler handler = Handler::none;
  nlohmann::json payload;                 // an object whenever `handler` is not none
  std::optional<std::string> unreadable;  // set: not JSON, a number out of range, invalid UTF-8, ...
};

// Decodes one read without acting on it and without logging. Throws SessionFault when the value
// is not an object with an object "Payload"; nothing else escapes.
PageCommand decodeMessage(std::string_view text);

// Decodes one read of the page's connection and runs its command to the end. Text the decoder
// cannot read logs "unmarshall: " and the decoder's description. Throws SessionFault as
// decodeMessage does, or when a handler meets a payload it cannot use; anything else a handler
// throws passes through (the session ends on it in the same way). A firmware command counts as
// running for the exit timer while it runs. "discovery" "logSubscribe" is the session's own: the
// page gets the log from then on (PageConn::subscribeLog). `page` is what the page's firmware
// commands remember, kept by its session.
void dispatchMessage(std::string_view text, PageConn& conn, Discovery& disc, Frmw& frmw, FrmwPage& page);

}  // namespace kelva
