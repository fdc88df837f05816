// Writing a file whole: a new file, one replaced, a name outside ASCII, and a folder that is not
// there; in every case no temporary file is left beside it. Appending lines to a file that only
// grows: the file and its folder made on the first line, a last line cut short closed before the
// next one, nothing before it touched. Runs on Linux and, through unit_windows, under Wine.
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelva {
namespace {

namespace fs = std::filesystem;

struct scratchDir {
  // Each test runs in a process of its own, several at once: a name no other one picks.
  fs::path dir = fs::temp_directory_path() / ("kelva-files-" + std::to_string(std::random_device{}()));
  scratchDir() { fs::create_directories(dir); }
  ~scratchDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const auto u8 = e.path().filename().u8string();
      out.emplace_back(u8.begin(), u8.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string contentOf(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(WriteFileAtomically, NewReplacedAndNothingLeftBehind) {
  scratchDir s;
  const fs::path target = s.dir / "Tovi_Frmw_1.10.17.hex";
  const std::string big(3 << 20, 'x');  // more than one write's worth
  EXPECT_EQ(writeFileAtomically(target, big), "");
  EXPECT_EQ(contentOf(target), big);
  EXPECT_EQ(writeFileAtomically(target, ":00000001FF\r\n"), "");
  EXPECT_EQ(contentOf(target), ":00000001FF\r\n");
  EXPECT_EQ(s.names(), std::vector<std::string>{"Tovi_Frmw_1.10.17.hex"});

  const fs::path wide = s.dir / fs::u8path("Zuro_Frmw_\xC3\xA4.hex");
  EXPECT_EQ(writeFileAtomically(wide, "a"), "");
  EXPECT_EQ(contentOf(wide), "a");
}

TEST(WriteFileAtomically, AFolderThatIsNotThere) {
  scratchDir s;
  const std::string err = writeFileAtomically(s.dir / "missing" / "x.hex", "a");
  EXPECT_NE(err, "");
  EXPECT_TRUE(s.names().empty());
}

TEST(AppendLineDurably, MakesTheFolderAndTheFileThenOnlyAppends) {
  scratchDir s;
  const fs::path file = s.dir / "journal" / "2026-12.jsonl";
  EXPECT_EQ(appendLineDurably(file, "{\"a\":1}\n"), "");
  EXPECT_EQ(appendLineDurably(file, "{\"b\":2}\n"), "");
  EXPECT_EQ(contentOf(file), "{\"a\":1}\n{\"b\":2}\n");
  std::string read, err;
  ASSERT_TRUE(readWholeFile(file, read, err)) << err;
  EXPECT_EQ(read, "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_FALSE(readWholeFile(s.dir / "journal" / "2026-11.jsonl", read, err));
  EXPECT_NE(err, "");
}

TEST(AppendLineDurably, ALastLineCutShortIsClosedFirst) {
  // What power lost in the middle of a write leaves, and an empty file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"a\":1}\n{\"b\":", "{\"a\":1}\n{\"b\":\n{\"c\":3}\n"},
      {"{\"a\":1}", "{\"a\":1}\n{\"c\":3}\n"},
      {"", "{\"c\":3}\n"},
  };
  for (const auto& [before, after] : cases) {
    scratchDir s;
    const fs::path file = s.dir / "j.jsonl";
    std::ofstream(file, std::ios::binary) << before;
    EXPECT_EQ(appendLineDurably(file, "{\"c\":3}\n"), "") << before;
    EXPECT_EQ(contentOf(file), after) << before;
  }
}

TEST(AppendLineDurably, AFolderThatCannotBeMade) {
  scratchDir s;
  std::ofstream(s.dir / "plain", std::ios::binary) << "x";
  EXPECT_NE(appendLineDurably(s.dir / "plain" / "j.jsonl", "a\n"), "");
  EXPECT_EQ(contentOf(s.dir / "plain"), "x");
}

}  // namespace
}  // namespace kelva
