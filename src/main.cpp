// KelvaWebSrv: the service tool's entry. Everything the user does happens in the page.
#include <exception>

#include "app/exittimer.h"
#include "app/server.h"
#include "app/version.h"
#include "platform/log.h"
#include "platform/settings.h"

int main() {
  using namespace kelva;
  startConsoleWriter();
  try {
    const VersionInfo& v = version();
    logLine("KelvaWebSrv " + v.text);
    logLine("Starting server at port 11102");
    const Settings& s = settings();
    const bool everyAddress = listenOnEveryAddress(s);
    if (everyAddress)
      logLine("Listening on every address (setting \"listen\")");
    else if (s.listen && *s.listen != "loopback")
      logLine("Setting listen is neither \"all\" nor \"loopback\": listening on the loopback addresses");
    if (!tftpResendOn(s))
      logLine("Firmware uploads send each block once (setting \"tftpResend\")");
    else if (s.tftpResend && *s.tftpResend != "on")
      logLine("Setting tftpResend is neither \"on\" nor \"off\": firmware uploads send a block again when it is not acknowledged");
    // Both live until the process ends, which never runs their destructors (endProcess).
    static Discovery disc;
    static Frmw frmw;
    // Ctrl+C in the console ends the program, but never in the middle of a firmware command
    // unless asked twice.
    handleConsoleStops();
    mux(everyAddress, disc, frmw);
  } catch (const std::exception& e) {
    logLine(e.what());
  }
  endProcess(1);
}
