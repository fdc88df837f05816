#include "platform/console.h"

#include "platform/loop.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#endif

namespace kelva {

namespace {
std::function<void(const consoleStop&)> stopHandler;
}  // namespace

#ifdef _WIN32

namespace {

// The system's thread, for each event. Ctrl+C and Ctrl+Break go on to the I/O loop and are
// taken (the process goes on); the others end the process once the handler returns, so the
// handler runs here and ends the process itself.
BOOL WINAPI onCtrl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      consoleStop s{consoleStop::kind::interrupt, event == CTRL_C_EVENT ? "Ctrl+C" : "Ctrl+Break"};
      ioLoop::post([s] { stopHandler(s); });
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
      stopHandler({consoleStop::kind::closing, "the console window was closed"});
      return TRUE;
    case CTRL_LOGOFF_EVENT:
      stopHandler({consoleStop::kind::closing, "the user logs off"});
      return TRUE;
    case CTRL_SHUTDOWN_EVENT:
      stopHandler({consoleStop::kind::closing, "the system shuts down"});
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void onConsoleStop(std::function<void(const consoleStop&)> handler) {
  stopHandler = std::move(handler);
  SetConsoleCtrlHandler(onCtrl, TRUE);
}

void allowConsoleClose(bool allowed) {
  HWND console = GetConsoleWindow();
  if (!console) return;
  HMENU menu = GetSystemMenu(console, FALSE);
  if (!menu) return;
  EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | (allowed ? MF_ENABLED : MF_GRAYED));
}

#else

namespace {

void awaitSignal(boost::asio::signal_set& signals) {
  signals.async_wait([&signals](const boost::system::error_code& ec, int number) {
    if (ec) return;
    stopHandler({consoleStop::kind::interrupt, number == SIGINT ? "Ctrl+C" : "SIGTERM"});
    awaitSignal(signals);
  });
}

}  // namespace

void onConsoleStop(std::function<void(const consoleStop&)> handler) {
  stopHandler = std::move(handler);
  // Lives with the loop: never destroyed.
  static auto* signals = new boost::asio::signal_set(ioLoop::context(), SIGINT, SIGTERM);
  awaitSignal(*signals);
}

void allowConsoleClose(bool) {}

#endif

}  // namespace kelva
