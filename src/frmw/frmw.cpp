#include "frmw/frmw.h"

namespace kelva {

void Frmw::FrmwCmds(const nlohmann::json& payload, PageConn& conn, Discovery& d) {
  std::lock_guard lk(mu);
  std::lock_guard dlk(d.mu);
  // A "Cmd" that is missing or not a text ends the session (the exception says why).
  const std::string cmd = payload.at("Cmd").get<std::string>();
  (void)conn;
  if (cmd == "getFrmwFiles") {
  } else if (cmd == "ServiceMode") {
  } else if (cmd == "frmwUpdate") {
  }
}

}  // namespace kelva
