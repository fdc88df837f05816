#pragma once
#include <string>

#include "discovery/discovery.h"
#include "frmw/frmw.h"

namespace kelva {

// Opens the browser on the program's own address; returns the error's description, empty on
// success. Called before the server listens.
std::string mux();

// Serves HTTP at `port` until the process ends: on the loopback addresses (127.0.0.1, and ::1
// where the system has IPv6), or on every address of the machine when `everyAddress`. Returns
// only when it cannot start, with the error's description.
std::string serveHttp(unsigned short port, bool everyAddress, Discovery& disc, Frmw& frmw);

}  // namespace kelva
