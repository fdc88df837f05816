#pragma once
#include <string>
#include <vector>

namespace kelva {

// Starts the system's handler for `url` without waiting for it. Elsewhere than Windows that is
// the command in BROWSER (split at blanks; "%s" replaced by the URL, else the URL appended),
// or xdg-open. Returns the error's description, empty on success.
std::string openbrowser(const std::string& url);

// The program and arguments that openbrowser runs for `url`, given BROWSER's value (or null).
std::vector<std::string> browserCommand(const char* browserEnv, const std::string& url);

}  // namespace kelva
