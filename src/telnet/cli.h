#pragma once
// What a switch's CLI answers to a line: its prompt, its error forms, and when a line counts as
// taken. Pure functions of the bytes the switch sent.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelva {

enum class cliFamily { tpLink, aruba };

// Whether one block of switch output shows the family's prompt: TP-Link its last byte "#";
// Aruba "#" followed by one more byte (a block of fewer than two bytes does not).
bool cliPrompt(cliFamily f, std::string_view block);

// One of a CLI's error forms: a line of the answer (blanks before it aside) that begins with
// `text`, or one that holds it anywhere.
struct cliErrorForm {
  bool lineStart;
  std::string_view text;
};

// The family's error forms. TP-Link: a line beginning "Error", or holding "Bad command" or
// "Invalid"; Aruba: "Invalid input".
const std::vector<cliErrorForm>& cliErrorForms(cliFamily f);

// The first line of `answer` that shows one of the family's error forms, its line end and the
// blanks before it dropped; nothing when no line does.
std::optional<std::string> cliErrorLine(cliFamily f, std::string_view answer);

// The switch's answer to one written line, block by block. The line is answered once a block
// shows the prompt and the answer holds as many prompts as the line holds commands (a line that
// carries a command, the answers to its questions and a second command has two). A prompt
// inside the answer is the prompt's form followed by a line end (the output after a prompt
// starts a new line); the block's own end counts as one more when it shows the prompt.
class lineAnswer {
 public:
  explicit lineAnswer(cliFamily f, int commands = 1) : family_(f), commands_(commands) {}

  // Takes the next block; true once the answer is complete.
  bool take(std::string_view block);

  bool complete() const { return complete_; }
  // Everything the switch sent since the line was written, in order.
  const std::string& text() const { return text_; }
  // The line of the answer so far that shows an error form (see cliErrorLine).
  std::optional<std::string> error() const;

 private:
  cliFamily family_;
  int commands_;
  std::string text_;
  bool complete_ = false;
};

}  // namespace kelva
