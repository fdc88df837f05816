#pragma once
// Installation of the service SSH key on a TP-Link switch, through its web interface.
#include <string>

namespace kelva {

// Logs on to the web interface at `ip` (port 80, or "host:port") as `user`, uploads the
// sshPublicKey setting as the file "key.pub", opens the key page and logs off: four requests
// in order. A request that fails (no answer, a broken one, an answer of status 400 or above, a
// time limit, too many redirects) is logged and the remaining ones are skipped; the result is
// then the logged line, and empty when all four were done. Time limits: connecting 5 s, each
// answer 10 s.
std::string UploadSshKeyV1(const std::string& ip, const std::string& user, const std::string& password);

}  // namespace kelva
