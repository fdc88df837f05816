#pragma once
#include <string>

namespace kelva {
// The folder that holds the running executable (no trailing slash; UTF-8 on every system);
// "." when unknown.
std::string executableDir();
}  // namespace kelva
