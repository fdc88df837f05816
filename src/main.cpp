// KelvaWebSrv: the service tool's entry. Everything the user does happens in the page.
#include "app/server.h"
#include "app/version.h"
#include "platform/log.h"

int main() {
  using namespace kelva;
  const VersionInfo& v = version();
  logLine("KelvaWebSrv " + v.text);
  logLine("Starting server at port 11102");
  static Discovery disc;
  static Frmw frmw;
  if (auto err = mux(); !err.empty()) {
    logLine(err);
    return 1;
  }
  logLine(serveHttp(11102, disc, frmw));
  return 1;
}
