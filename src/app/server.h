#pragma once
#include <string>

#include "discovery/discovery.h"
#include "frmw/frmw.h"

namespace kelva {

// Runs the I/O loop on the calling thread for good: opens the browser on the program's own
// address (on the pool; it is not waited for), then serves HTTP at port 11102 until the process
// ends: on the loopback addresses (127.0.0.1, and ::1 where the system has IPv6), or on every
// address of the machine when `everyAddress`. When the browser cannot be started or the server
// cannot listen, the error's description is logged and the process ends with status 1.
[[noreturn]] void mux(bool everyAddress, Discovery& disc, Frmw& frmw);

}  // namespace kelva
