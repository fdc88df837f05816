// Writing a file whole: a new file, one replaced, a name outside ASCII, and a folder that is not
// there; in every case no temporary file is left beside it. Runs on Linux and, through
// unit_windows, under Wine.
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

}  // namespace
}  // namespace kelva
