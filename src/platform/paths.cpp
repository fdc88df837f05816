#include "platform/paths.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/winstr.h"
#else
#include <filesystem>
#include <system_error>
#endif

namespace kelva {

#ifdef _WIN32

std::string executableDir() {
  // The module's own path, in a buffer that grows until the path fits.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return ".";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return ".";
    path.resize(path.size() * 2);
  }
  const auto slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return ".";
  return utf8(std::wstring_view(path).substr(0, slash));
}

#else

std::string executableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().string();
}

#endif

}  // namespace kelva
