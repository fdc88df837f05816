#pragma once
// The process's one exit timer: armed when a page goes away, stopped by any message.
#include <chrono>
#include <functional>

namespace kelva {

// Cancels a pending exit, if any, and puts a new one in the slot: after `delay`, "Disconnected!
// -> Good by" is logged and `onExpiry` runs (the process ends with status 0 by default).
void armExitTimer(std::chrono::milliseconds delay = std::chrono::seconds(5), std::function<void()> onExpiry = {});

// Stops the pending exit, if any.
void stopExitTimer();

}  // namespace kelva
