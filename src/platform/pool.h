#pragma once
// A small pool of threads for work that truly blocks (writing an imported image, reading the
// firmware folder, starting the browser), so that the I/O loop never waits for a disk or the
// system. Its threads start when there is work and end when there is none: an idle program has
// none of them.
#include <cstddef>
#include <functional>

namespace kelva {

// At most this many jobs run at once; the others wait their turn, in order.
inline constexpr std::size_t kPoolThreads = 2;

// Runs `job` on a thread of the pool, later; returns at once. What the job throws is logged.
// Throws std::system_error when no thread can be had and none of the pool runs.
void runOnPool(std::function<void()> job);

}  // namespace kelva
