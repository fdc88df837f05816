#pragma once
// The console log: standard error, one entry per line, "YYYY/MM/DD HH:MM:SS " + text. A thread of
// its own writes the entries from a bounded queue, so that a console that takes no output (on
// Windows, a selection in the console window holds every write) never stops the I/O loop or a
// command: while the queue is full, further entries are dropped from the console and counted,
// and once it takes output again one entry says how many. A page's log (the listeners) is fed
// from the loop and misses nothing.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace kelva {

// Writes one entry stamped with the local time. Safe from any thread; never waits for the console.
void logLine(std::string_view text);

// From now on the console is written by a thread of its own, from the bounded queue below. The
// program calls it first thing; before that (and in tools and tests that never call it) each
// entry is written at once by the thread that logs it.
void startConsoleWriter();

// At most this many entries wait for the console; beyond it they are dropped from the console
// (counted, and told once it takes output again).
inline constexpr std::size_t kConsoleQueue = 4096;

// Ends the process with `status` after the entries logged so far have reached the console (or
// 2 s have passed: a console that takes nothing does not hold the end), without running static
// destructors: other threads may still be using the shared objects.
[[noreturn]] void endProcess(int status);

// The entry as written: stamp, one blank, text, line end. Control characters in the text (bytes
// below 0x20 and 0x7F) are written as "\n", "\r", "\t" or "\xNN", so that an entry is always one
// line; bytes from 0x80 up are written as they are.
std::string formatLogEntry(const std::tm& local, std::string_view text);

// `text` with its control characters escaped as the log writes them.
std::string escapeControls(std::string_view text);

// Listeners to the log (a page's activity log). A listener gets every entry as formatted, without
// its line end, in the order of the console. It is called on the I/O loop: it must return at once
// and never write to the log itself.
using LogListener = std::function<void(const std::string& entry)>;

// How many recent entries the log keeps for a new listener.
inline constexpr std::size_t kLogKept = 200;

// Loop: hands the listener the kept entries (at most kLogKept, oldest first), then every new
// entry until it is removed; no entry is missed or given twice between the two. Returns its key.
std::uint64_t addLogListener(LogListener listener);

// Loop: after this returns the listener is never called again. An unknown key does nothing.
void removeLogListener(std::uint64_t key);

}  // namespace kelva
