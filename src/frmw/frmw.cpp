#include "frmw/frmw.h"

#include <nlohmann/json.hpp>

namespace kelva {

void Frmw::FrmwCmds(const nlohmann::json& payload, PageConn& conn, Discovery& d, FrmwPage& page) {
  // A "Cmd" that is missing or not a text ends the session (the exception says why).
  const std::string& cmd = payload.at("Cmd").get_ref<const std::string&>();
  enum { files, service, update } which;
  if (cmd == "getFrmwFiles")
    which = files;
  else if (cmd == "ServiceMode")
    which = service;
  else if (cmd == "frmwUpdate")
    which = update;
  else
    return;  // other names are ignored without a word

  // Each command reads its own members of "Data"; anything but an object holds none.
  static const nlohmann::json noData = nlohmann::json::object();
  auto it = payload.find("Data");
  const nlohmann::json& data = it != payload.end() && it->is_object() ? *it : noData;

  // The listing needs nothing but the page's own state: it is answered while another page's
  // command runs.
  if (which == files) {
    getFrmwFiles(data, conn, page);
    return;
  }
  // Two pages may run commands at once: this object's lock, then the discovery object's, for
  // the whole command (nothing takes them the other way round).
  std::lock_guard lk(mu_);
  const Discovery::CommandLock held = d.lockForFirmware();
  switch (which) {
    case files:
      break;
    case service:
      serviceMode(data, conn, d, held, page);
      break;
    case update:
      frmwUpdate(data, conn, d, held, page);
      break;
  }
}

}  // namespace kelva
