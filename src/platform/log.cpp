#include "platform/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace kelva {

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static const char hex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string formatLogEntry(const std::tm& t, std::string_view text) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // Texts from outside (a page, a device, a switch) must not start an entry of their own.
  return std::string(stamp) + escapeControls(text) + "\n";
}

namespace {

// The console, the entries kept for new listeners and the listeners, under one lock: an entry
// reaches the console, the kept entries and every listener in the same order.
struct LogState {
  std::mutex mu;
  std::deque<std::string> kept;
  std::map<std::uint64_t, LogListener> listeners;
  std::uint64_t nextKey = 1;
};

// Never destroyed: threads may still log while the process ends.
LogState& state() {
  static LogState* s = new LogState;
  return *s;
}

}  // namespace

void logLine(std::string_view text) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
  // The same bytes as elsewhere: "\n" ends an entry, without a text mode's "\r" before it.
  static const int binary = _setmode(_fileno(stderr), _O_BINARY);
  (void)binary;
#else
  localtime_r(&now, &local);
#endif
  std::string entry = formatLogEntry(local, text);
  LogState& s = state();
  std::lock_guard lock(s.mu);
  std::fwrite(entry.data(), 1, entry.size(), stderr);
  std::fflush(stderr);
  entry.pop_back();  // the line end
  for (auto& [key, listener] : s.listeners) {
    try {
      listener(entry);
    } catch (...) {
      // A listener that cannot take the entry misses it; the log goes on.
    }
  }
  if (s.kept.size() == kLogKept) s.kept.pop_front();
  s.kept.push_back(std::move(entry));
}

std::uint64_t addLogListener(LogListener listener) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  for (const auto& e : s.kept) listener(e);
  const std::uint64_t key = s.nextKey++;
  s.listeners.emplace(key, std::move(listener));
  return key;
}

void removeLogListener(std::uint64_t key) {
  LogState& s = state();
  std::lock_guard lock(s.mu);
  s.listeners.erase(key);
}

void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef _WIN32
  // At once, as on Linux: _Exit goes through ExitProcess, which ends the other threads and then
  // runs every library's detach code (under Wine, a program that had logged its end was
  // sometimes killed by a signal on that way).
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
#endif
  std::_Exit(status);
}

}  // namespace kelva
