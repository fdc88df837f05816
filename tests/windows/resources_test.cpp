// What Windows reads from the executables themselves: KelvaWebSrv.exe's version resource,
// and the manifest that makes UTF-8 the code page of the narrow Windows functions.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/paths.h"
#include "platform/settings.h"
#include "platform/winstr.h"

namespace kelva {
namespace {

TEST(WindowsResources, VersionResourceOfTheExecutable) {
  const std::wstring exe = wide(executableDir() + "\\KelvaWebSrv.exe");
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 3u);
  EXPECT_EQ(fixed->dwFileVersionLS, (8u << 16) | 227u);
  EXPECT_EQ(fixed->dwFileOS, 0x40004u);  // VOS_NT_WINDOWS32
  EXPECT_EQ(fixed->dwFileType, 1u);      // VFT_APP
  struct {
    const wchar_t* key;
    const wchar_t* want;
  } strings[] = {
      {L"ProductVersion", L"v1.3.8.227-c12a3b1"},
      {L"OriginalFilename", L"KelvaFrmwUpdater"},
      {L"FileDescription", L"Specific App for KELVA firmware update."},
  };
  for (const auto& s : strings) {
    wchar_t* value = nullptr;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + s.key;
    ASSERT_TRUE(VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &len)) << utf8(s.key);
    EXPECT_EQ(std::wstring(value), s.want) << utf8(s.key);
  }
}

TEST(WindowsResources, Utf8FileNamesThroughNarrowFunctions) {
  EXPECT_EQ(GetACP(), 65001u) << "the manifest makes UTF-8 the process code page";
  // A settings file in a folder whose name is not ASCII, opened by its UTF-8 name as the
  // program opens the file beside itself.
  const std::string dir = "K\xc3\xb6nig \xe2\x82\xac";  // "König €"
  std::filesystem::create_directory(std::filesystem::path(wide(dir)));
  {
    std::ofstream(std::filesystem::path(wide(dir + "\\KelvaWebSrv.json"))) << R"({"switchPassword":"aus der Datei"})";
  }
  auto s = loadSettings(dir + "\\KelvaWebSrv.json", [](const char*) -> const char* { return nullptr; });
  EXPECT_EQ(s.switchPassword, "aus der Datei");
  std::filesystem::remove_all(std::filesystem::path(wide(dir)));
}

}  // namespace
}  // namespace kelva
