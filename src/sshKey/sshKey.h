#pragma once
// Installation of the service SSH key on a TP-Link switch, through its web interface.
#include <string>

namespace kelva {

// Logs on to the web interface at `ip` (port 80, or "host:port") as `user`, uploads the
// sshPublicKey setting as the file "key.pub", opens the key page and logs off: four requests
// in order, each answer discarded. A request that fails (no answer, a broken one, a time limit,
// too many redirects) is logged and the remaining ones are skipped; the result is then false.
// Time limits: connecting 5 s, each answer 10 s.
bool UploadSshKeyV1(const std::string& ip, const std::string& user, const std::string& password);

}  // namespace kelva
