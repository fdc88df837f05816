#pragma once
// The process's one exit timer: it ends the program once the page has gone for good.
//
// The rule: an end of stream on a session arms the timer (a pending exit is replaced by a new
// one); a message read on any session stops it. An armed timer ends the process only after it
// has run `delay` (5 s) while no session is open and no firmware command is running: when a
// session or a command is still there as the delay passes, the exit waits and comes `delay`
// after the last of them ended. A page that is still open (a dialog with no traffic) or a
// firmware update whose page went away therefore never sees the program end under it.
//
// The console may ask the program to end (Ctrl+C): with no firmware command running it ends at
// once; while one runs it ends as soon as the last command is over, whatever the pages do; asked
// again meanwhile, it ends at once.
#include <chrono>
#include <optional>
#include <string>

namespace kelva {

// The rule itself, without clock or threads.
class ExitRule {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ExitRule(Clock::duration delay = std::chrono::seconds(5)) : delay_(delay) {}

  void sessionOpened() { ++sessions_; }
  // `endOfStream`: the page closed the connection in order, which arms the timer.
  void sessionClosed(Clock::time_point now, bool endOfStream);
  // A message read on any session.
  void messageRead() { armed_ = false; }
  void commandStarted() { ++commands_; }
  void commandEnded(Clock::time_point now);

  // The console asked the program to end: what to do now.
  enum class stopVerdict {
    endNow,             // no firmware command runs
    afterCommands,      // the first ask while one runs: the deadline comes when the last one ends
    endNowInterrupting  // asked again while one still runs
  };
  stopVerdict consoleStop();
  bool stopAsked() const { return stopAsked_; }
  bool commandRunning() const { return commands_ > 0; }

  // When the process ends if nothing changes; nothing while the timer is stopped or a session
  // or command is still there. After the console asked, the moment the last command ended.
  std::optional<Clock::time_point> deadline() const;

 private:
  void leave(Clock::time_point now, int& count);

  Clock::duration delay_;
  bool armed_ = false;
  Clock::time_point armedAt_{};
  Clock::time_point idleSince_{};  // when the last session or command ended
  int sessions_ = 0;
  int commands_ = 0;
  bool stopAsked_ = false;
  Clock::time_point commandsOverAt_{};  // when the last command ended
};

// The process's timer, shared by all sessions. Expiry logs "Disconnected! -> Good by" and ends
// the process with status 0 (see endProcess).
namespace exitTimer {
void sessionOpened();
void sessionClosed(bool endOfStream);
void messageRead();
void commandStarted();
void commandEnded();
// Whether the console has asked the program to end while a firmware command ran: it ends once
// the commands are over, and takes no new one that would act on a device.
bool stopAsked();
// What the console did, for the words of a refusal ("Ctrl+C").
std::string stopName();
}  // namespace exitTimer

// From now on the console's requests to end the program follow the rule above: each logs what it
// does (and, while firmware commands run, each one's device, its step and what ending then would
// leave behind), and pages are told. Before the program ends so, every device a page holds in
// service mode is taken out of it (another request meanwhile ends the program at once). Called
// once, at start.
void handleConsoleStops();

// Held for the length of one firmware command.
struct RunningCommand {
  RunningCommand() { exitTimer::commandStarted(); }
  ~RunningCommand() { exitTimer::commandEnded(); }
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;
};

}  // namespace kelva
