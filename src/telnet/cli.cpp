// The switch CLI's answers: prompts, error forms, a line's answer.
#include "telnet/cli.h"

namespace kelva {

namespace {

bool lineEnd(char c) { return c == '\r' || c == '\n'; }

// Whether a prompt of the family ends at `e` in `s`.
bool promptEndsAt(cliFamily f, std::string_view s, std::size_t e) {
  if (f == cliFamily::tpLink) return s[e] == '#';
  return e >= 1 && s[e - 1] == '#';
}

}  // namespace

bool cliPrompt(cliFamily f, std::string_view block) {
  if (f == cliFamily::tpLink) return !block.empty() && block.back() == '#';
  return block.size() >= 2 && block[block.size() - 2] == '#';
}

const std::vector<cliErrorForm>& cliErrorForms(cliFamily f) {
  static const std::vector<cliErrorForm> tpLink = {{true, "Error"}, {false, "Bad command"}, {false, "Invalid"}};
  static const std::vector<cliErrorForm> aruba = {{false, "Invalid input"}};
  return f == cliFamily::tpLink ? tpLink : aruba;
}

std::optional<std::string> cliErrorLine(cliFamily f, std::string_view answer) {
  std::size_t start = 0;
  while (start < answer.size()) {
    std::size_t end = answer.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = answer.size();
    std::string_view line = answer.substr(start, end - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    for (const auto& form : cliErrorForms(f)) {
      const bool shows = form.lineStart ? line.substr(0, form.text.size()) == form.text
                                        : line.find(form.text) != std::string_view::npos;
      if (shows) return std::string(line);
    }
    start = end + 1;
  }
  return std::nullopt;
}

bool lineAnswer::take(std::string_view block) {
  if (complete_) return true;
  text_ += block;
  if (!cliPrompt(family_, block)) return false;
  int prompts = 1;  // the block's end
  for (std::size_t e = 0; e + 1 < text_.size(); ++e)
    if (lineEnd(text_[e + 1]) && promptEndsAt(family_, text_, e)) ++prompts;
  complete_ = prompts >= commands_;
  return complete_;
}

std::optional<std::string> lineAnswer::error() const { return cliErrorLine(family_, text_); }

}  // namespace kelva
