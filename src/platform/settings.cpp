#include "platform/settings.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/json.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace kelva {

namespace {
struct Key {
  const char* json;
  const char* env;
  std::optional<std::string> Settings::*member;
};
const Key keys[] = {
    {"switchPassword", "KELVA_SWITCH_PASSWORD", &Settings::switchPassword},
    {"webUserPassword", "KELVA_WEB_USER_PASSWORD", &Settings::webUserPassword},
    {"snmpPassPhrase", "KELVA_SNMP_PASSPHRASE", &Settings::snmpPassPhrase},
    {"sshPublicKey", "KELVA_SSH_PUBLIC_KEY", &Settings::sshPublicKey},
    {"listen", "KELVA_LISTEN", &Settings::listen},
    {"tftpResend", "KELVA_TFTP_RESEND", &Settings::tftpResend},
};
}  // namespace

Settings loadSettings(const std::string& path, const std::function<const char*(const char*)>& env) {
  Settings s;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    auto j = nlohmann::json::parse(text.str(), nullptr, false);
    if (j.is_object())
      for (const auto& k : keys)
        if (auto v = textMember(j, k.json)) s.*k.member = *v;
  }
  for (const auto& k : keys)
    if (const char* v = env(k.env)) s.*k.member = std::string(v);
  return s;
}

bool listenOnEveryAddress(const Settings& s) { return s.listen == "all"; }

bool tftpResendOn(const Settings& s) { return s.tftpResend != "off"; }

const Settings& settings() {
  static const Settings s = [] {
    const char* p = std::getenv("KELVA_SETTINGS");
    std::string path = p ? std::string(p) : executableDir() + "/KelvaWebSrv.json";
    return loadSettings(path, [](const char* name) { return std::getenv(name); });
  }();
  return s;
}

std::optional<std::string> needSetting(const std::optional<std::string>& value, const char* name) {
  if (!value) logLine(std::string("Setting ") + name + " is missing");
  return value;
}

}  // namespace kelva
