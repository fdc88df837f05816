#pragma once
// The console asking the program to end: Ctrl+C (SIGINT), SIGTERM and, on Windows, Ctrl+Break;
// and on Windows the console window closed, the user logging off, the system shutting down.
#include <functional>
#include <string>

namespace kelva {

struct consoleStop {
  // interrupt: Ctrl+C, Ctrl+Break, SIGINT, SIGTERM. The program may go on (its handler decides).
  // closing: Windows' console window closed, logoff, shutdown: the system ends the process a few
  // seconds after the handler is called, whatever it does; the handler ends it itself.
  enum class kind { interrupt, closing } k = kind::interrupt;
  std::string name;  // "Ctrl+C", "SIGTERM", "the console window closed", ...
};

// From now on `handler` gets every stop the console asks for, instead of the system's default
// (ending the process): an interrupt on the I/O loop, one at a time; a closing on the system's
// thread, at once. Called once, at start.
void onConsoleStop(std::function<void(const consoleStop&)> handler);

// Windows: the close button of the console window (its system menu's Close) off or on again; no
// effect without a console window, and on other systems.
void allowConsoleClose(bool allowed);

}  // namespace kelva
