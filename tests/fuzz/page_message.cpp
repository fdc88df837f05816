// One message from the page, fed with any bytes: cut into the pieces the session reads it as
// (the whole message up to 1024 bytes, else its 1024-byte pieces), each decoded and routed as
// the session does before a handler runs. No handler runs: they send datagrams and talk to
// devices. Nothing but a session fault may leave the decoder, and a fault only for a text that
// does decode; the log line of an unreadable piece stays one line.
#include <algorithm>
#include <ctime>
#include <exception>
#include <string>

#include "app/dispatch.h"
#include "fuzz.h"
#include "platform/log.h"

namespace {

using namespace kelva;

void checkPiece(std::string_view piece) {
  PageCommand cmd;
  try {
    cmd = decodeMessage(piece);
  } catch (const SessionFault&) {
    // Only a text that decodes can end the session: one that is not an object with an object
    // "Payload", or a firmware command without a text "Cmd".
    const auto v = nlohmann::json::parse(piece, nullptr, false);
    FUZZ_CHECK(!v.is_discarded());
    const bool envelope = v.is_object() && v.contains("Payload") && v["Payload"].is_object();
    FUZZ_CHECK(!envelope || (v.contains("Type") && v["Type"] == "frmw" &&
                             !(v["Payload"].contains("Cmd") && v["Payload"]["Cmd"].is_string())));
    return;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "escaped the decoder: %s\n", e.what());
    FUZZ_CHECK(!"an exception other than a session fault");
  } catch (...) {
    FUZZ_CHECK(!"an exception other than a session fault");
  }
  if (cmd.unreadable) {
    FUZZ_CHECK(cmd.route == nullptr);
    FUZZ_CHECK(nlohmann::json::parse(piece, nullptr, false).is_discarded());
    const std::string entry = formatLogEntry(std::tm{}, "unmarshall: " + *cmd.unreadable);
    FUZZ_CHECK(std::count(entry.begin(), entry.end(), '\n') == 1 && entry.back() == '\n');
    return;
  }
  if (!cmd.route) return;
  // The entry of its name, or the one for every other name.
  FUZZ_CHECK(cmd.data.is_object());
  FUZZ_CHECK(!cmd.route->cmd || cmd.cmd == cmd.route->cmd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view msg = fuzz::bytes(data, size);
  std::size_t at = 0;
  do {
    const std::string_view piece = msg.substr(at, kPieceBytes);
    FUZZ_CHECK(piece.size() == std::min(kPieceBytes, msg.size() - at));
    checkPiece(piece);
    at += kPieceBytes;
  } while (at < msg.size());
  return 0;
}
