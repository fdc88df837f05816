#include "app/dispatch.h"

#include <cstring>
#include <exception>

#include "app/exittimer.h"
#include "app/journal.h"
#include "discovery/lane.h"
#include "platform/co.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/pagemsg.h"
#include "platform/step.h"

namespace kelva {

namespace {

using json = nlohmann::json;

// serveX answers the page's command "X".
awaitable<void> serveGetAddressList(const PageCommand&, PageContext& x) {
  x.disc.GetAddressList(x.conn);
  co_return;
}
awaitable<void> serveSelectAddress(const PageCommand& c, PageContext& x) {
  x.disc.SelectAddress(c.data, x.conn);
  co_return;
}
awaitable<void> serveAddManualIp(const PageCommand& c, PageContext& x) {
  x.disc.AddManualIp(c.data);
  co_return;
}
awaitable<void> serveDelManualIp(const PageCommand& c, PageContext& x) {
  x.disc.DelManualIp(c.data);
  co_return;
}
// The session's own: from now on the page gets the log, the kept entries first.
awaitable<void> serveLogSubscribe(const PageCommand&, PageContext& x) {
  if (x.conn.subscribeLog) x.conn.subscribeLog();
  co_return;
}
awaitable<void> serveDeviceCmd(const PageCommand& c, PageContext& x) { co_await x.disc.DeviceCmd(c.cmd, c.data); }

// A scan that waited for another page's firmware command, set aside: it runs once it has the
// lane, unless its page has gone by then.
awaitable<void> scanAside(PageConn conn, Discovery& disc, std::shared_ptr<bool> waits) {
  struct over {
    std::shared_ptr<bool> w;
    ~over() { *w = false; }
  } clear{waits};
  const DeviceLane::Turn turn = co_await disc.lane().take(DeviceLane::use::scan);
  *waits = false;
  if (conn.gone && conn.gone()) co_return;
  co_await disc.DiscoverAll(conn, turn.held());
  conn.write(toPage::discoveryDone());
}

awaitable<void> serveDiscoverAll(const PageCommand&, PageContext& x) {
  if (*x.scanWaits) co_return;  // the scan that waits will serve this one too
  DeviceLane& lane = x.disc.lane();
  if (!lane.firmwareAhead()) {
    // At once, or after scans of other pages: in this page's order.
    const DeviceLane::Turn turn = co_await lane.take(DeviceLane::use::scan);
    co_await x.disc.DiscoverAll(x.conn, turn.held());
    co_return;
  }
  // Another page's firmware command may hold the lane for minutes: this page is told why its
  // scan waits, and its other commands are served meanwhile.
  x.conn.write(toPage::discoveryWait());
  *x.scanWaits = true;
  spawn(scanAside(x.conn, x.disc, x.scanWaits), "websocket " + x.conn.peer + ": scan");
}

// Reads the service journal's files: on the pool.
awaitable<void> serveGetJournal(const PageCommand& c, PageContext& x) {
  co_await offLoop([&] { GetJournal(c.data, x.conn); });
}

// A firmware command's report: its steps go to its own note.
FrmwReport reportTo(commandNote& note) {
  FrmwReport r;
  r.step = [&note](frmwStep s) { note.note({std::move(s.device), std::move(s.step), std::move(s.leftBehind)}); };
  r.stepText = [&note](std::string text) { note.noteText(std::move(text)); };
  return r;
}

// Reads the firmware folder: on the pool.
awaitable<void> getFrmwFiles(const PageCommand& c, PageContext& x) {
  commandNote note;
  FrmwReport report = reportTo(note);
  co_await offLoop([&] { x.frmw.GetFrmwFiles(c.data, x.conn, x.page, report); });
}

// "ServiceMode" and "frmwUpdate", with the lane, each with its own step note.
awaitable<void> deviceFirmware(const PageCommand& c, PageContext& x) {
  const DeviceLane::Turn turn = co_await x.disc.lane().take(DeviceLane::use::firmware);
  commandNote note;
  FrmwReport report = reportTo(note);
  if (c.cmd == "ServiceMode") {
    co_await x.frmw.ServiceMode(c.data, x.conn, x.disc, turn.held(), x.page, report);
    co_return;
  }
  co_await x.frmw.FrmwUpdate(c.data, x.conn, x.disc, turn.held(), x.page, report);
}

const std::vector<PageRoute> routes = {
    {"discovery", "getAddressList", false, serveGetAddressList},
    {"discovery", "selectAddress", false, serveSelectAddress},
    {"discovery", "discoverAll", false, serveDiscoverAll},
    {"discovery", "addManualIp", false, serveAddManualIp},
    {"discovery", "delManualIp", false, serveDelManualIp},
    {"discovery", "logSubscribe", false, serveLogSubscribe},
    // The program's own: the service journal's history.
    {"discovery", "getJournal", false, serveGetJournal},
    // "changeip", "identify" and every other name: a device control message named after it.
    {"discovery", nullptr, false, serveDeviceCmd},
    {"frmw", "getFrmwFiles", true, getFrmwFiles},
    {"frmw", "ServiceMode", true, deviceFirmware},
    {"frmw", "frmwUpdate", true, deviceFirmware},
};

// Once the program is ending: whether the command would act on a device (it is refused then);
// taking a device out of service mode is not refused.
bool refusedWhileEnding(const PageCommand& c) {
  if (c.cmd == "frmwUpdate") return true;
  if (c.cmd != "ServiceMode") return false;
  const std::string* on = textMember(c.data, "On");
  return on && *on == "on";
}

void refuse(const PageCommand& c, PageContext& x) {
  const std::string why = "the program is ending (" + exitTimer::stopName() + " in its console) and takes no new firmware command";
  if (c.cmd == "frmwUpdate") {
    logLine("Frmw Update: " + why + ", nothing sent to the device");
    x.conn.write(toPage::frmwFinal(0, "ending"));
  } else {
    logLine("Service Mode: " + why + ", service mode not switched on");
  }
}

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

awaitable<void> dispatchMessage(std::string text, PageContext& ctx) {
  const PageCommand cmd = decodeMessage(text);
  if (cmd.unreadable) {
    logLine("unmarshall: " + *cmd.unreadable);
    co_return;
  }
  if (!cmd.route) co_return;
  try {
    if (cmd.route->firmware) {
      if (exitTimer::stopAsked() && refusedWhileEnding(cmd)) {
        refuse(cmd, ctx);
        co_return;
      }
      RunningCommand running;  // the program does not end under a firmware command
      co_await cmd.route->run(cmd, ctx);
    } else {
      co_await cmd.route->run(cmd, ctx);
    }
  } catch (const nlohmann::json::exception& e) {
    throw SessionFault(e.what());
  }
}

awaitable<void> leaveServiceMode(PageContext& ctx) {
  if (ctx.page.serial.empty() || !ctx.page.serviceOn) co_return;
  logLine("Service Mode: taking " + ctx.page.serial + " out of service mode before the program ends");
  PageCommand off;
  off.cmd = "ServiceMode";
  off.route = routeOf("frmw", off.cmd);
  off.data = json{{"Serial", ctx.page.serial}, {"On", "off"}};
  RunningCommand running;
  co_await off.route->run(off, ctx);
}

}  // namespace kelva
