#include "platform/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace kelva {

std::vector<std::string> browserCommand(const char* browserEnv, const std::string& url) {
  std::vector<std::string> argv;
  if (browserEnv && *browserEnv) {
    std::istringstream words(browserEnv);
    std::string w;
    bool placed = false;
    while (words >> w) {
      if (auto p = w.find("%s"); p != std::string::npos) {
        w.replace(p, 2, url);
        placed = true;
      }
      argv.push_back(w);
    }
    if (!placed) argv.push_back(url);
  }
  if (argv.empty()) argv = {"xdg-open", url};
  return argv;
}

std::string openbrowser(const std::string& url) {
  auto args = browserCommand(std::getenv("BROWSER"), url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return "exec: \"" + args[0] + "\": " + std::strerror(rc);
  // Not waited for; a watcher reaps it so that it leaves no zombie behind.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace kelva
