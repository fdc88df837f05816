#include "platform/log.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/loop.h"
#include "platform/task.h"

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

// Loop: the entries kept for new listeners and the listeners.
struct Listeners {
  std::deque<std::string> kept;
  std::map<std::uint64_t, LogListener> listeners;
  std::uint64_t nextKey = 1;
};

// The console's side: the entries on their way to the writer thread.
struct Console {
  std::mutex mu;
  std::condition_variable more;  // an entry came, or the end wants the queue empty
  std::condition_variable idle;  // the writer has written all it took
  std::vector<std::string> queue;
  std::size_t dropped = 0;  // entries not queued since the writer last took the queue
  bool writing = false;     // the writer holds entries it has not written yet
  bool started = false;     // the writer thread runs: entries go through the queue
  // Entries for the listeners, in the console's order, until the loop hands them on. A post
  // from the loop's own thread runs after one from another thread made later, so the loop takes
  // from here, never from what was posted.
  std::vector<std::string> forListeners;
};

// Never destroyed: threads may still log while the process ends.
Listeners& listeners() {
  static auto* l = new Listeners;
  return *l;
}
Console& console() {
  static auto* c = new Console;
  return *c;
}

std::string stamped(std::string_view text) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  return formatLogEntry(local, text);
}

void writeOut(const std::string& entry) {
#ifdef _WIN32
  // The same bytes as elsewhere: "\n" ends an entry, without a text mode's "\r" before it.
  static const int binary = _setmode(_fileno(stderr), _O_BINARY);
  (void)binary;
#endif
  std::fwrite(entry.data(), 1, entry.size(), stderr);
  std::fflush(stderr);
}

// The writer thread: whatever is queued, in order, then a word about the entries dropped after
// them (they came while the queue was full, so after every entry it held).
void writer() {
  Console& c = console();
  std::vector<std::string> batch;
  for (;;) {
    std::size_t dropped;
    {
      std::unique_lock lk(c.mu);
      c.writing = false;
      c.idle.notify_all();
      c.more.wait(lk, [&] { return !c.queue.empty() || c.dropped > 0; });
      batch.swap(c.queue);
      dropped = std::exchange(c.dropped, 0);
      c.writing = true;
    }
    for (const auto& e : batch) writeOut(e);
    batch.clear();
    if (dropped > 0)
      writeOut(stamped("(" + std::to_string(dropped) + (dropped == 1 ? " log line" : " log lines") +
                       " not written here: the console took no output for a while)"));
  }
}

// Loop
void toListeners(std::string entry) {
  Listeners& l = listeners();
  for (auto& [key, listener] : l.listeners) {
    try {
      listener(entry);
    } catch (...) {
      // A listener that cannot take the entry misses it; the log goes on.
    }
  }
  if (l.kept.size() == kLogKept) l.kept.pop_front();
  l.kept.push_back(std::move(entry));
}

// Loop: every entry waiting for the listeners, in the order they were logged.
void toListenersInOrder() {
  std::vector<std::string> batch;
  {
    Console& c = console();
    std::lock_guard lk(c.mu);
    batch.swap(c.forListeners);
  }
  for (auto& e : batch) toListeners(std::move(e));
}

}  // namespace

void logLine(std::string_view text) {
  std::string entry = stamped(text);
  std::string forListeners(entry, 0, entry.size() - 1);  // without the line end
  Console& c = console();
  {
    std::lock_guard lk(c.mu);
    if (!c.started)
      writeOut(entry);
    else if (c.queue.size() < kConsoleQueue)
      c.queue.push_back(std::move(entry));
    else
      ++c.dropped;
    // Under the same lock as the console's queue: the listeners get the entries in its order.
    c.forListeners.push_back(std::move(forListeners));
    ioLoop::post([] { toListenersInOrder(); });
  }
  c.more.notify_one();
}

void startConsoleWriter() {
  Console& c = console();
  {
    std::lock_guard lk(c.mu);
    if (c.started) return;
    c.started = true;
  }
  try {
    startDetached(writer);
  } catch (...) {
    std::lock_guard lk(c.mu);
    c.started = false;  // no thread for it: each entry is written as it comes
  }
}

std::uint64_t addLogListener(LogListener listener) {
  Listeners& l = listeners();
  for (const auto& e : l.kept) listener(e);
  const std::uint64_t key = l.nextKey++;
  l.listeners.emplace(key, std::move(listener));
  return key;
}

void removeLogListener(std::uint64_t key) { listeners().listeners.erase(key); }

void endProcess(int status) {
  {
    Console& c = console();
    std::unique_lock lk(c.mu);
    c.idle.wait_for(lk, std::chrono::seconds(2), [&] { return !c.started || (c.queue.empty() && !c.writing); });
  }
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
