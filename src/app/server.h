#pragma once
#include <string>

#include "discovery/discovery.h"
#include "frmw/frmw.h"

namespace kelva {

// Opens the browser on the program's own address; returns the error's description, empty on
// success. Called before the server listens.
std::string mux();

// Serves HTTP on every address of the machine at `port` until the process ends. Returns only
// when it cannot start, with the error's description.
std::string serveHttp(unsigned short port, Discovery& disc, Frmw& frmw);

}  // namespace kelva
