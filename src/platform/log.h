#pragma once
// The console log: standard error, one entry per line, "YYYY/MM/DD HH:MM:SS " + text.
#include <cstdint>
#include <ctime>
#include <functional>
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

// `text` with its control characters escaped as the log writes them.
std::string escapeControls(std::string_view text);

// Listeners to the log (a page's activity log). A listener gets every entry as written, without
// its line end, in the order of the console. It is called with the log's lock held: it must
// return at once, never block and never write to the log itself.
using LogListener = std::function<void(const std::string& entry)>;

// How many recent entries the log keeps for a new listener.
inline constexpr std::size_t kLogKept = 200;

// Hands the listener the kept entries (at most kLogKept, oldest first), then every new entry
// until it is removed; no entry is missed or given twice between the two. Returns its key.
std::uint64_t addLogListener(LogListener listener);

// After this returns the listener is never called again. An unknown key does nothing.
void removeLogListener(std::uint64_t key);

}  // namespace kelva
