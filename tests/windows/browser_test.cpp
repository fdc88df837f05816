// Opening the browser on Windows: the command line the started program sees, the default
// command, BROWSER, and that the started program is not waited for.
#include "platform/browser.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "platform/winstr.h"

namespace kelva {
namespace {

// The arguments after the program name, as the system's own parser splits the line.
std::vector<std::string> splitBack(const std::string& line) {
  int n = 0;
  std::wstring w = wide(line);
  LPWSTR* argv = CommandLineToArgvW(w.c_str(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(utf8(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(WindowsBrowser, CommandLineSplitsBackIntoTheSameArguments) {
  using V = std::vector<std::string>;
  const V cases[] = {
      {"url.dll,FileProtocolHandler", "http://localhost:11102"},
      {"with blank", "tab\there", ""},
      {"say \"hi\"", "\"", "a\\\"b"},
      {"C:\\Program Files\\", "trailing\\\\", "in\\side"},
      {"\xc3\xa4 \xe2\x82\xac"},  // UTF-8 survives
  };
  for (const auto& args : cases) {
    V line = {"prog"};
    line.insert(line.end(), args.begin(), args.end());
    EXPECT_EQ(splitBack(windowsCommandLine(line)), args) << windowsCommandLine(line);
  }
  EXPECT_EQ(windowsCommandLine({"rundll32", "url.dll,FileProtocolHandler", "http://localhost:11102"}),
            "rundll32 url.dll,FileProtocolHandler http://localhost:11102");
}

TEST(WindowsBrowser, DefaultIsRundll32AndBrowserWins) {
  using V = std::vector<std::string>;
  EXPECT_EQ(browserCommand(nullptr, "http://localhost:11102"),
            (V{"rundll32", "url.dll,FileProtocolHandler", "http://localhost:11102"}));
  EXPECT_EQ(browserCommand("", "u"), (V{"rundll32", "url.dll,FileProtocolHandler", "u"}));
  EXPECT_EQ(browserCommand("firefox.exe -new-tab", "u"), (V{"firefox.exe", "-new-tab", "u"}));
}

class WindowsOpenBrowser : public ::testing::Test {
 protected:
  void TearDown() override { _wputenv_s(L"BROWSER", L""); }
  static void setBrowser(const std::string& value) { ASSERT_EQ(_wputenv_s(L"BROWSER", wide(value).c_str()), 0); }
};

TEST_F(WindowsOpenBrowser, StartsBrowserWithoutWaiting) {
  const std::string out = "browser-url.txt";
  std::filesystem::remove(out);
  std::filesystem::remove(out + ".release");
  setBrowser(executableDir() + "\\record_url.exe " + out);
  // The stand-in holds on until released: were it waited for, this call would not return.
  ASSERT_EQ(openbrowser("http://localhost:11102"), "");
  std::ofstream(out + ".release").put('x');
  for (int i = 0; i < 1200 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::stringstream got;
  got << std::ifstream(out).rdbuf();
  EXPECT_EQ(got.str(), "http://localhost:11102");
}

TEST_F(WindowsOpenBrowser, ProgramThatCannotStartIsAnError) {
  setBrowser(executableDir() + "\\no-such-browser.exe");
  const auto err = openbrowser("http://localhost:11102");
  EXPECT_TRUE(err.starts_with("exec: \"" + executableDir() + "\\no-such-browser.exe\": ")) << err;
  EXPECT_GT(err.size(), executableDir().size() + 30) << "the system's description follows: " << err;
}

}  // namespace
}  // namespace kelva
