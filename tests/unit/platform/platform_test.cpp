#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/browser.h"
#include "platform/log.h"
#include "../loopkit.h"
#include "platform/loop.h"
#include "platform/settings.h"

namespace kelva {
namespace {

TEST(Log, EntryFormat) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(formatLogEntry(t, "KelvaWebSrv v1"), "2026/01/05 07:03:09 KelvaWebSrv v1\n");
  t.tm_hour = 23;
  EXPECT_EQ(formatLogEntry(t, ""), "2026/01/05 23:03:09 \n");
}

// Texts from a page, a device or a switch cannot forge an entry: every entry is one line.
TEST(Log, ControlCharactersAreEscaped) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mday = 1;
  const std::string stamp = "2026/01/01 00:00:00 ";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"eth0\n2026/01/01 00:00:00 Frmw Update: Success", "eth0\\n2026/01/01 00:00:00 Frmw Update: Success"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"\x1f\x7f", "\\x1f\\x7f"},
      {"\x01\x0b\x0c", "\\x01\\x0b\\x0c"},
      // Printable bytes, a backslash and bytes from 0x80 up (an unset serial's 0xFF, UTF-8) stay.
      {" ~\\x41", " ~\\x41"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"},
      {"Gr\xc3\xbc\xc3\x9f \x80", "Gr\xc3\xbc\xc3\x9f \x80"},
  };
  for (const auto& c : cases) {
    const std::string entry = formatLogEntry(t, c.text);
    EXPECT_EQ(entry, stamp + c.want + "\n") << c.want;
    EXPECT_EQ(entry.find('\n'), entry.size() - 1) << c.want;
  }
}

// The entries a listener got, without their time stamps.
struct Heard {
  std::vector<std::string> lines;
  LogListener listener() {
    return [this](const std::string& e) { lines.push_back(e.substr(20)); };  // "YYYY/MM/DD HH:MM:SS "
  }
};

// Runs `fn` on the loop, after everything posted to it so far, and waits for it.
template <class F>
void onLoop(F fn) {
  loopkit::call(std::move(fn));
}

// A new listener first gets the kept entries (the last 200, oldest first), then every new one;
// once removed, nothing.
TEST(LogListener, KeptEntriesThenNewOnes) {
  for (int i = 0; i < 250; ++i) logLine("kept " + std::to_string(i));
  Heard h;
  std::uint64_t key = 0;
  onLoop([&] { key = addLogListener(h.listener()); });
  ASSERT_EQ(h.lines.size(), kLogKept);
  EXPECT_EQ(h.lines.front(), "kept 50");
  EXPECT_EQ(h.lines.back(), "kept 249");
  logLine("new\none");
  onLoop([] {});
  EXPECT_EQ(h.lines.back(), "new\\none") << "the entry as the console has it";
  onLoop([&] { removeLogListener(key); });
  logLine("after");
  onLoop([&] { removeLogListener(key); });  // twice: nothing
  EXPECT_EQ(h.lines.back(), "new\\none");
  // A second listener added later starts with the 200 most recent, "after" last.
  Heard h2;
  onLoop([&] {
    key = addLogListener(h2.listener());
    EXPECT_EQ(h2.lines.size(), kLogKept);
    EXPECT_EQ(h2.lines.back(), "after");
    removeLogListener(key);
  });
}

// Added on the loop while other threads log: the listener gets each thread's entries without a
// gap or a repeat from where it came in, whatever the timing.
TEST(LogListener, NoEntryMissedOrRepeatedWhileOthersLog) {
  constexpr int kThreads = 3, kAfter = 500;
  std::atomic<bool> added{false};
  std::atomic<int> running{0};
  std::vector<int> end(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      ++running;
      int i = 0;
      // Until the listener is in, then kAfter entries more.
      for (; !added; ++i) logLine("w" + std::to_string(t) + " " + std::to_string(i));
      for (int k = 0; k < kAfter; ++k, ++i) logLine("w" + std::to_string(t) + " " + std::to_string(i));
      end[t] = i - 1;
    });
  while (running < kThreads) std::this_thread::yield();
  Heard h;
  std::uint64_t key = 0;
  onLoop([&] { key = addLogListener(h.listener()); });
  added = true;
  for (auto& w : writers) w.join();
  onLoop([&] { removeLogListener(key); });
  std::vector<int> last(kThreads, -1);
  for (const auto& l : h.lines) {
    if (l.size() < 4 || l[0] != 'w' || l[2] != ' ') continue;
    const int t = l[1] - '0';
    const int i = std::stoi(l.substr(3));
    if (last[t] >= 0) {
      EXPECT_EQ(i, last[t] + 1) << "thread " << t;
    }
    last[t] = i;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(last[t], end[t]) << "thread " << t;
}

TEST(IoLoop, OneThreadRunsIt) {
  EXPECT_FALSE(ioLoop::onIoThread());
  std::thread::id first, second;
  loopkit::call([&] { first = std::this_thread::get_id(); });
  std::thread([&] { loopkit::call([&] { second = std::this_thread::get_id(); }); }).join();
  EXPECT_EQ(first, second);
  bool on = false;
  loopkit::call([&] { on = ioLoop::onIoThread(); });
  EXPECT_TRUE(on);
}

TEST(Browser, CommandLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(browserCommand(nullptr, "http://localhost:11102"), (V{"xdg-open", "http://localhost:11102"}));
  EXPECT_EQ(browserCommand("", "u"), (V{"xdg-open", "u"}));
  EXPECT_EQ(browserCommand("firefox --new-tab", "u"), (V{"firefox", "--new-tab", "u"}));
  EXPECT_EQ(browserCommand("chromium --app=%s", "u"), (V{"chromium", "--app=u"}));
}

TEST(Browser, UnknownProgramIsAnError) {
  setenv("BROWSER", "/nonexistent/kelva-browser", 1);
  EXPECT_NE(openbrowser("http://localhost:11102"), "");
  unsetenv("BROWSER");
}

TEST(Settings, FileThenEnvironment) {
  auto path = std::filesystem::temp_directory_path() / "kelva-settings-test.json";
  std::ofstream(path) << R"({"switchPassword":"from-file","webUserPassword":5,"snmpPassPhrase":"p"})";
  auto s = loadSettings(path.string(), [](const char* name) -> const char* {
    return std::string_view(name) == "KELVA_SNMP_PASSPHRASE" ? "from-env" : nullptr;
  });
  EXPECT_EQ(s.switchPassword, "from-file");
  EXPECT_EQ(s.webUserPassword, std::nullopt);  // not a text
  EXPECT_EQ(s.snmpPassPhrase, "from-env");
  EXPECT_EQ(s.sshPublicKey, std::nullopt);
  std::filesystem::remove(path);

  auto none = loadSettings("/nonexistent/kelva.json", [](const char*) -> const char* { return nullptr; });
  EXPECT_EQ(none.switchPassword, std::nullopt);
  EXPECT_FALSE(listenOnEveryAddress(none));
}

// The two settings that choose a behaviour: only their one exact word turns the default
// around, and the environment wins over the file.
TEST(Settings, ModesTakeOnlyTheirWord) {
  struct modeCase {
    const char* json;
    const char* env;
    bool (*on)(const Settings&);
    bool byDefault;
    const char* flips;
    std::vector<const char*> others;
  };
  const modeCase cases[] = {
      {"listen", "KELVA_LISTEN", listenOnEveryAddress, false, "all", {"", "ALL", "all ", "0.0.0.0", "loopback"}},
      {"tftpResend", "KELVA_TFTP_RESEND", tftpResendOn, true, "off", {"", "OFF", "off ", "0", "false", "on"}},
  };
  auto path = std::filesystem::temp_directory_path() / "kelva-settings-modes.json";
  for (const auto& c : cases) {
    auto withEnv = [&](const char* value) {
      return loadSettings(path.string(), [&](const char* name) -> const char* {
        return std::string_view(name) == c.env ? value : nullptr;
      });
    };
    std::ofstream(path) << "{}";
    EXPECT_EQ(c.on(withEnv(nullptr)), c.byDefault) << c.json;
    EXPECT_EQ(c.on(withEnv(c.flips)), !c.byDefault) << c.json;
    for (const char* other : c.others) EXPECT_EQ(c.on(withEnv(other)), c.byDefault) << c.json << " " << other;
    std::ofstream(path) << "{\"" << c.json << "\":\"" << c.flips << "\"}";
    EXPECT_EQ(c.on(withEnv(nullptr)), !c.byDefault) << c.json;
    EXPECT_EQ(c.on(withEnv(c.others.back())), c.byDefault) << c.json << ": the variable wins";
  }
  std::filesystem::remove(path);
}

TEST(Settings, ShippedFileHoldsAllFour) {
  auto s = loadSettings(KELVA_SOURCE_DIR "/config/KelvaWebSrv.json", [](const char*) -> const char* { return nullptr; });
  ASSERT_TRUE(s.switchPassword && s.webUserPassword && s.snmpPassPhrase && s.sshPublicKey);
  EXPECT_EQ(s.sshPublicKey->size(), 392u);
  EXPECT_TRUE(s.sshPublicKey->starts_with("ssh-rsa "));
  EXPECT_TRUE(s.sshPublicKey->ends_with(" kelva@field"));
  EXPECT_FALSE(listenOnEveryAddress(s));  // the loopback addresses unless the site asks for more
  EXPECT_TRUE(tftpResendOn(s));
  EXPECT_EQ(s.tftpResend, "on");
}

}  // namespace
}  // namespace kelva
