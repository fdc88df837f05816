#include "platform/browser.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#ifdef _WIN32
#include <windows.h>

#include "platform/winstr.h"
#else
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>

#include "platform/loop.h"

extern char** environ;
#endif

namespace kelva {

std::vector<std::string> browserCommand(const char* browserEnv, const std::string& url) {
  std::vector<std::string> argv;
  if (browserEnv && *browserEnv) {
    std::istringstream words(browserEnv);
    std::string w;
    bool placed = false;
    while (words >> w) {
      // Replaced after the split, so the URL stays within one argument even if it holds blanks.
      // Only the first "%s" of a word is replaced.
      if (auto p = w.find("%s"); p != std::string::npos) {
        w.replace(p, 2, url);
        placed = true;
      }
      argv.push_back(w);
    }
    if (!placed) argv.push_back(url);
  }
  if (argv.empty()) {
#ifdef _WIN32
    argv = {"rundll32", "url.dll,FileProtocolHandler", url};
#else
    argv = {"xdg-open", url};
#endif
  }
  return argv;
}

#ifdef _WIN32

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line.push_back(' ');
    // An empty argument needs its quotes too, or it would vanish from the line.
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += a;
      continue;
    }
    line.push_back('"');
    // Backslashes are held back until the next character shows how to write them: one before a
    // quote becomes three (2 * 1 + 1), the last escaping the quote.
    std::size_t slashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // Backslashes are literal unless a quote follows them.
      line.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
      slashes = 0;
      line.push_back(c);
    }
    line.append(2 * slashes, '\\');  // before the closing quote
    line.push_back('"');
  }
  return line;
}

std::string openbrowser(const std::string& url) {
  const wchar_t* env = _wgetenv(L"BROWSER");
  const std::string browserEnv = env ? utf8(env) : std::string();
  auto args = browserCommand(browserEnv.c_str(), url);
  // The system's own rundll32, never one from the working folder.
  std::wstring program;
  if (browserEnv.empty()) {
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n > 0 && n < MAX_PATH) program = std::wstring(dir, n) + L"\\rundll32.exe";
  }
  std::wstring cmd = wide(windowsCommandLine(args));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, hence the mutable buffer.
  if (!CreateProcessW(program.empty() ? nullptr : program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi))
    return "exec: \"" + args[0] + "\": " + windowsErrorText(GetLastError());
  // Not waited for.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

#else

namespace {

// Loop: every child that has ended is reaped, now and whenever another ends (the program's only
// children are the browsers it started).
void reapEnded() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}
void awaitChildEnd(boost::asio::signal_set& s) {
  s.async_wait([&s](const boost::system::error_code& ec, int) {
    if (ec) return;
    reapEnded();
    awaitChildEnd(s);
  });
}
void reapChildren() {
  static boost::asio::signal_set* s = nullptr;  // lives with the loop: never destroyed
  if (!s) {
    s = new boost::asio::signal_set(ioLoop::context(), SIGCHLD);
    awaitChildEnd(*s);
  }
  reapEnded();  // one that ended before the signal was watched
}

}  // namespace

std::string openbrowser(const std::string& url) {
  auto args = browserCommand(std::getenv("BROWSER"), url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return "exec: \"" + args[0] + "\": " + std::strerror(rc);
  // Not waited for; the loop reaps it when it ends, so that it leaves no zombie behind.
  (void)pid;
  ioLoop::post(reapChildren);
  return {};
}

#endif

}  // namespace kelva
