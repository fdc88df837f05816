#pragma once
#include <string>

namespace kelva {
// The folder that holds the running executable (no trailing slash); "." when unknown.
std::string executableDir();
}  // namespace kelva
