#include "platform/paths.h"

#include <filesystem>
#include <system_error>

namespace kelva {

std::string executableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

}  // namespace kelva
