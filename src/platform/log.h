#pragma once
// The console log: standard error, one entry per line, "YYYY/MM/DD HH:MM:SS " + text.
#include <ctime>
#include <string>
#include <string_view>

namespace kelva {

// Writes one entry stamped with the local time. Safe from any thread.
void logLine(std::string_view text);

// The entry as written: stamp, one blank, text, line end.
std::string formatLogEntry(const std::tm& local, std::string_view text);

}  // namespace kelva
