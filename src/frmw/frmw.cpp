#include "frmw/frmw.h"

#include <nlohmann/json.hpp>

namespace kelva {

// Whoever calls these has the device lane: no other firmware command and no scan runs meanwhile.
void Frmw::ServiceMode(const nlohmann::json& data, PageConn& conn, Discovery& d, const Discovery::CommandLock& held,
                       FrmwPage& page) {
  serviceMode(data, conn, d, held, page);
}

void Frmw::FrmwUpdate(const nlohmann::json& data, PageConn& conn, Discovery& d, const Discovery::CommandLock& held,
                      FrmwPage& page) {
  frmwUpdate(data, conn, d, held, page);
}

}  // namespace kelva
