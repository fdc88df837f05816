#pragma once
// A page's WebSocket connection as the command handlers see it.
#include <functional>
#include <string>

namespace kelva {

struct PageConn {
  // Sends one whole text message. Writes from several tasks are serialised by the connection;
  // a failed write is dropped (the session notices the broken connection on its next read).
  std::function<void(const std::string&)> write;
  // The peer's address and port, for log lines.
  std::string peer;
};

}  // namespace kelva
