#pragma once
#include <string>
#include <string_view>

namespace kelva {

// The two values the program keeps from its version record.
struct VersionInfo {
  int major = 0, minor = 0, patch = 0;  // FixedFileInfo / FileVersion
  std::string text;                     // StringFileInfo / ProductVersion
};

// Decodes a version record; members that are missing or malformed stay zero or empty.
VersionInfo decodeVersion(std::string_view json);

// The built-in record, decoded once at start.
const VersionInfo& version();

// The body of /version.js: version = "vMAJOR.MINOR.PATCH".
std::string versionScript(const VersionInfo& v);

}  // namespace kelva
