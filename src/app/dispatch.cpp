#include "app/dispatch.h"

#include <cstring>
#include <exception>

#include "app/exittimer.h"
#include "app/journal.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/step.h"

namespace kelva {

namespace {

using json = nlohmann::json;

const std::vector<PageRoute> routes = {
    {"discovery", "getAddressList", false, [](const PageCommand&, PageContext& x) { x.disc.GetAddressList(x.conn); }},
    {"discovery", "selectAddress", false, [](const PageCommand& c, PageContext& x) { x.disc.SelectAddress(c.data, x.conn); }},
    {"discovery", "discoverAll", false, [](const PageCommand&, PageContext& x) { x.disc.DiscoverAll(x.conn); }},
    {"discovery", "addManualIp", false, [](const PageCommand& c, PageContext& x) { x.disc.AddManualIp(c.data); }},
    {"discovery", "delManualIp", false, [](const PageCommand& c, PageContext& x) { x.disc.DelManualIp(c.data); }},
    // The session's own: from now on the page gets the log, the kept entries first.
    {"discovery", "logSubscribe", false,
     [](const PageCommand&, PageContext& x) {
       if (x.conn.subscribeLog) x.conn.subscribeLog();
     }},
    // The program's own: the service journal's history.
    {"discovery", "getJournal", false, [](const PageCommand& c, PageContext& x) { GetJournal(c.data, x.conn); }},
    // "changeip", "identify" and every other name: a device control message named after it.
    {"discovery", nullptr, false, [](const PageCommand& c, PageContext& x) { x.disc.DeviceCmd(c.cmd, c.data); }},
    {"frmw", "getFrmwFiles", true, [](const PageCommand& c, PageContext& x) { x.frmw.GetFrmwFiles(c.data, x.conn, x.page); }},
    {"frmw", "ServiceMode", true,
     [](const PageCommand& c, PageContext& x) { x.frmw.ServiceMode(c.data, x.conn, x.disc, x.page); }},
    {"frmw", "frmwUpdate", true,
     [](const PageCommand& c, PageContext& x) { x.frmw.FrmwUpdate(c.data, x.conn, x.disc, x.page); }},
};

// The entry for `cmd` of `type`: its own, else the one for every other name, else none. Names
// are matched exactly.
const PageRoute* routeOf(const std::string& type, const std::string& cmd) {
  const PageRoute* other = nullptr;
  for (const auto& r : routes) {
    if (type != r.type) continue;
    if (!r.cmd) other = &r;
    else if (cmd == r.cmd) return &r;
  }
  return other;
}

}  // namespace

const std::vector<PageRoute>& pageRoutes() { return routes; }

PageCommand decodeMessage(std::string_view text) {
  PageCommand out;
  json msg;
  try {
    msg = json::parse(text);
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
  if (!type || (*type != "discovery" && *type != "frmw")) return out;
  const std::string* cmd = textMember(*payload, "Cmd");
  if (!cmd) {
    if (*type == "frmw") throw SessionFault("firmware command without a \"Cmd\" text");
    return out;
  }
  out.route = routeOf(*type, *cmd);
  if (!out.route) return out;
  out.cmd = *cmd;
  // Each command reads its own members of "Data"; anything but an object holds none.
  if (auto data = payload->find("Data"); data != payload->end() && data->is_object()) out.data = std::move(*data);
  return out;
}

void dispatchMessage(std::string_view text, PageContext& ctx) {
  const PageCommand cmd = decodeMessage(text);
  if (cmd.unreadable) {
    logLine("unmarshall: " + *cmd.unreadable);
    return;
  }
  if (!cmd.route) return;
  try {
    if (cmd.route->firmware) {
      RunningCommand running;  // the program does not end under a firmware command
      struct stepGone {
        ~stepGone() { clearStep(); }
      } gone;  // its step note goes with it
      cmd.route->run(cmd, ctx);
    } else {
      cmd.route->run(cmd, ctx);
    }
  } catch (const nlohmann::json::exception& e) {
    throw SessionFault(e.what());
  }
}

}  // namespace kelva
