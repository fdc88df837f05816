#pragma once
// The envelope of a message from the page and its hand-over to the two command handlers.
#include <stdexcept>
#include <string>
#include <string_view>

#include "discovery/discovery.h"
#include "frmw/frmw.h"
#include "platform/pageconn.h"

namespace kelva {

// A message the session must end for; what() is the reason for the log.
struct SessionFault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decodes one read of the page's connection and runs its command to the end. Text the decoder
// cannot read (not JSON, a number out of range, invalid UTF-8, ...) logs "unmarshall: " and the
// decoder's description. Throws SessionFault when the value is not an object with an object
// "Payload", or when a handler meets a payload it cannot use; anything else a handler throws
// passes through (the session ends on it in the same way). A firmware command counts as running
// for the exit timer while it runs.
void dispatchMessage(std::string_view text, PageConn& conn, Discovery& disc, Frmw& frmw);

}  // namespace kelva
