#include "frmw/frmw.h"

#include <nlohmann/json.hpp>

namespace kelva {

void Frmw::ServiceMode(const nlohmann::json& data, PageConn& conn, Discovery& d, FrmwPage& page) {
  // Two pages may run commands at once: this object's lock, then the discovery object's, for
  // the whole command (nothing takes them the other way round).
  std::lock_guard lk(mu_);
  const Discovery::CommandLock held = d.lockForFirmware();
  serviceMode(data, conn, d, held, page);
}

void Frmw::FrmwUpdate(const nlohmann::json& data, PageConn& conn, Discovery& d, FrmwPage& page) {
  std::lock_guard lk(mu_);
  const Discovery::CommandLock held = d.lockForFirmware();
  frmwUpdate(data, conn, d, held, page);
}

}  // namespace kelva
