#include "app/dispatch.h"

#include <exception>

#include "app/exittimer.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/step.h"

namespace kelva {

PageCommand decodeMessage(std::string_view text) {
  PageCommand out;
  nlohmann::json msg;
  try {
    msg = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    // Not only syntax: a number too large for a double (out_of_range), and whatever else the
    // decoder can throw, leaves the message unread and the session going.
    out.unreadable = e.what();
    return out;
  }
  if (!msg.is_object()) throw SessionFault("message is not a JSON object");
  auto payload = msg.find("Payload");
  if (payload == msg.end() || !payload->is_object()) throw SessionFault("message has no \"Payload\" object");
  const std::string* type = textMember(msg, "Type");
  if (!type) return out;
  if (*type == "discovery") {
    const std::string* cmd = textMember(*payload, "Cmd");
    out.handler = cmd && *cmd == "logSubscribe" ? PageCommand::Handler::logSubscribe
                                                : PageCommand::Handler::discovery;
  }
  else if (*type == "frmw")
    out.handler = PageCommand::Handler::frmw;
  else
    return out;
  out.payload = std::move(*payload);
  return out;
}

void dispatchMessage(std::string_view text, PageConn& conn, Discovery& disc, Frmw& frmw, FrmwPage& page) {
  const PageCommand cmd = decodeMessage(text);
  if (cmd.unreadable) {
    logLine("unmarshall: " + *cmd.unreadable);
    return;
  }
  try {
    switch (cmd.handler) {
      case PageCommand::Handler::discovery:
        disc.DiscoveryCmds(cmd.payload, conn);
        break;
      case PageCommand::Handler::logSubscribe:
        if (conn.subscribeLog) conn.subscribeLog();
        break;
      case PageCommand::Handler::frmw: {
        RunningCommand running;  // the program does not end under a firmware command
        struct stepGone {
          ~stepGone() { clearStep(); }
        } gone;  // its step note goes with it
        frmw.FrmwCmds(cmd.payload, conn, disc, page);
        break;
      }
      case PageCommand::Handler::none:
        break;
    }
  } catch (const nlohmann::json::exception& e) {
    throw SessionFault(e.what());
  }
}

}  // namespace kelva
