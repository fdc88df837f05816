#include "app/dispatch.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "app/exittimer.h"
#include "platform/json.h"
#include "platform/log.h"

namespace kelva {

void dispatchMessage(std::string_view text, PageConn& conn, Discovery& disc, Frmw& frmw) {
  nlohmann::json msg;
  try {
    msg = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    // Not only syntax: a number too large for a double (out_of_range), and whatever else the
    // decoder can throw, leaves the message unread and the session going.
    logLine(std::string("unmarshall: ") + e.what());
    return;
  }
  if (!msg.is_object()) throw SessionFault("message is not a JSON object");
  auto payload = msg.find("Payload");
  if (payload == msg.end() || !payload->is_object()) throw SessionFault("message has no \"Payload\" object");
  const std::string* type = textMember(msg, "Type");
  if (!type) return;
  try {
    if (*type == "discovery") {
      disc.DiscoveryCmds(*payload, conn);
    } else if (*type == "frmw") {
      RunningCommand running;  // the program does not end under a firmware command
      frmw.FrmwCmds(*payload, conn, disc);
    }
  } catch (const nlohmann::json::exception& e) {
    throw SessionFault(e.what());
  }
}

}  // namespace kelva
