#pragma once
// A page's WebSocket connection as the command handlers see it.
#include <functional>
#include <string>

namespace kelva {

struct PageConn {
  // Sends one whole text message (one frame). Returns at once, from any task: the connection's
  // own writer sends the messages in the order they were given. Once the page has gone, or a
  // write to it has not completed within its time limit, messages are dropped; a command goes on
  // to its end all the same.
  std::function<void(const std::string&)> write;
  // The peer's address and port, for log lines.
  std::string peer;
  // From now on every log entry also goes to this page, as {"Cmd":"log","Line":...}, the
  // recently kept entries first. Empty where a connection cannot carry it.
  std::function<void()> subscribeLog = {};
  // Whether the page has gone (its connection ended): a command may skip work that nobody would
  // see. Empty where a connection cannot tell.
  std::function<bool()> gone = {};
};

}  // namespace kelva
