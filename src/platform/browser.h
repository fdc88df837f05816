#pragma once
#include <string>
#include <vector>

namespace kelva {

// Starts the system's handler for `url` without waiting for it: on Windows "rundll32" with
// "url.dll,FileProtocolHandler" and the URL, elsewhere xdg-open. The command in BROWSER (split at
// blanks; "%s" replaced by the URL, else the URL appended) takes their place when set. Returns
// the error's description, empty on success.
std::string openbrowser(const std::string& url);

// The program and arguments that openbrowser runs for `url`, given BROWSER's value (or null).
std::vector<std::string> browserCommand(const char* browserEnv, const std::string& url);

#ifdef _WIN32
// `args` as one Windows command line, quoted so that the program's start-up code (the rules of
// CommandLineToArgvW) splits it back into the same arguments.
std::string windowsCommandLine(const std::vector<std::string>& args);
#endif

}  // namespace kelva
