#pragma once
// The program's settings: the four values the devices in the field are set up with (secrets,
// never logged), where the server listens, and whether a firmware upload sends a block again.
// They come from the settings file (KelvaWebSrv.json beside the executable, or the path in
// KELVA_SETTINGS), each overridable by an environment variable.
#include <functional>
#include <optional>
#include <string>

namespace kelva {

struct Settings {
  std::optional<std::string> switchPassword;   // KELVA_SWITCH_PASSWORD
  std::optional<std::string> webUserPassword;  // KELVA_WEB_USER_PASSWORD
  std::optional<std::string> snmpPassPhrase;   // KELVA_SNMP_PASSPHRASE
  std::optional<std::string> sshPublicKey;     // KELVA_SSH_PUBLIC_KEY
  // "all": the server listens on every address; anything else, or nothing: on the loopback
  // addresses only.
  std::optional<std::string> listen;  // KELVA_LISTEN
  // "off": a firmware upload sends each block once, for a boot loader that would take a block
  // sent again as a new one; anything else, or nothing: the block in flight is sent again when
  // its acknowledgement does not come.
  std::optional<std::string> tftpResend;  // KELVA_TFTP_RESEND
};

// Whether `s` asks for the server on every address.
bool listenOnEveryAddress(const Settings& s);
// Whether `s` lets a firmware upload send a block again.
bool tftpResendOn(const Settings& s);

// Reads the file at `path` (a missing or broken file gives no values) and then the variables
// that `env` finds. Members that are not texts are left out.
Settings loadSettings(const std::string& path, const std::function<const char*(const char*)>& env);

// The settings of this process, loaded on first use.
const Settings& settings();

// The value, or nothing after logging that the setting `name` is missing.
std::optional<std::string> needSetting(const std::optional<std::string>& value, const char* name);

}  // namespace kelva
