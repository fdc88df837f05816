#pragma once
// Local time as records that outlive the program write it: with its offset from UTC, so that a
// record read in another time zone or after a change of summer time still says when it was.
#include <chrono>
#include <ctime>
#include <string>

namespace kelva {

// "2026-12-03T14:05:09+01:00" from the local calendar time and its offset east of UTC in seconds.
std::string isoLocalText(const std::tm& local, long offsetSeconds);

// The offset east of UTC, in seconds, of a moment whose local calendar time is `local` and whose
// UTC calendar time is `utc`.
long offsetOf(const std::tm& local, const std::tm& utc);

// `t` in the workstation's time zone, as isoLocalText writes it.
std::string localTimeWithOffset(std::chrono::system_clock::time_point t);

}  // namespace kelva
