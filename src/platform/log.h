#pragma once
// The console log: standard error, one entry per line, "YYYY/MM/DD HH:MM:SS " + text.
#include <ctime>
#include <string>
#include <string_view>

namespace kelva {

// Writes one entry stamped with the local time. Safe from any thread.
void logLine(std::string_view text);

// Ends the process with `status` after flushing the log, without running static destructors:
// other threads may still be using the shared objects.
[[noreturn]] void endProcess(int status);

// The entry as written: stamp, one blank, text, line end. Control characters in the text (bytes
// below 0x20 and 0x7F) are written as "\n", "\r", "\t" or "\xNN", so that an entry is always one
// line; bytes from 0x80 up are written as they are.
std::string formatLogEntry(const std::tm& local, std::string_view text);

}  // namespace kelva
