#include "platform/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kelva {

std::string formatLogEntry(const std::tm& t, std::string_view text) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string out(stamp);
  out.reserve(out.size() + text.size() + 1);
  // Texts from outside (a page, a device, a switch) must not start an entry of their own:
  // control characters are written as escapes; bytes from 0x80 up stay as they are.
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
  out.push_back('\n');
  return out;
}

void logLine(std::string_view text) {
  static std::mutex mu;
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  std::string entry = formatLogEntry(local, text);
  std::lock_guard lock(mu);
  std::fwrite(entry.data(), 1, entry.size(), stderr);
  std::fflush(stderr);
}

void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace kelva
