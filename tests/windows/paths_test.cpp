// Where the program finds its files on Windows.
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/settings.h"

namespace kelva {
namespace {

TEST(WindowsPaths, SettingsFileBesideTheExecutable) {
  const auto dir = executableDir();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir) / "unit_windows.exe")) << dir;
  // The runner starts this program in a folder of its own: the settings come from the build's
  // KelvaWebSrv.json beside the executable, not from the working folder.
  ASSERT_EQ(std::getenv("KELVA_SETTINGS"), nullptr);
  ASSERT_FALSE(std::filesystem::exists("KelvaWebSrv.json"));
  const auto& s = settings();
  EXPECT_TRUE(s.switchPassword && s.webUserPassword && s.snmpPassPhrase && s.sshPublicKey);
}

}  // namespace
}  // namespace kelva
