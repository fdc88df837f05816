// Images brought in from the page: named from their marker, written whole into the folder, the
// same bytes again a no-op, other bytes under the same name only when replacing is confirmed,
// and nothing written for a damaged, foreign or unplaceable image.
#include "frmw/import.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "hexkit.h"
#include "platform/pagemsg.h"

namespace kelva {
namespace {

using namespace hexkit;
namespace fs = std::filesystem;

// Scratch tree of one test, named by process id so that parallel runs don't share it. It is
// removed before use as well as after, because a run that was killed leaves its files behind. The
// constructor doesn't create "Frmw": the tests check whether the import makes it.
struct folder {
  fs::path dir = fs::temp_directory_path() / ("kelva-import-" + std::to_string(::getpid()));
  fs::path frmw = dir / "Frmw";
  folder() { fs::remove_all(dir); }
  ~folder() { fs::remove_all(dir); }
  // Binary mode keeps the CR LF line ends, so the result compares byte for byte with the imported
  // image. A missing file reads as an empty string.
  std::string read(const std::string& name) const {
    std::ifstream f(frmw / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  // Every name in the folder: no temporary file may be left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // With an error code, a missing folder gives an empty list instead of an exception. The names
    // are sorted because directory order is unspecified.
    std::error_code ec;
    for (fs::directory_iterator it(frmw, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Runs one import; returns it and the log lines it wrote (time stamps cut).
std::pair<frmwImport, std::vector<std::string>> run(const std::string& bytes, const std::string& type, bool replace,
                                                    const fs::path& where) {
  testing::internal::CaptureStderr();
  frmwImport im = importImage(bytes, type, replace, where);
  const std::string log = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  // Each line loses its first 20 characters: with pos 0 and the newline at 65, the text is the 45
  // characters from 20 on. This relies on every log line being at least that long and ending with
  // a newline.
  for (size_t pos = 0; pos < log.size();) {
    const size_t nl = log.find('\n', pos);
    lines.push_back(log.substr(pos + 20, nl - pos - 20));
    pos = nl + 1;
  }
  return {im, lines};
}

TEST(FrmwImport, NamedFromTheMarkerWrittenWholeOnceAndReplacedOnlyWhenAsked) {
  folder f;
  const std::string v1 = image("Tovi", "1.10.17");
  const std::string v1b = image("Tovi", "1.10.17") + "\r\n";  // the same image and version, other bytes
  using R = frmwImport::result;
  // The steps share one folder and build on each other, so their order matters: "differs" needs v1
  // on disk, and "replaced" needs the refusal before it to have left v1 there.
  struct step {
    const char* what;
    std::string bytes;
    bool replace;
    R result;
    std::string line;
    std::string onDisk;
  } steps[] = {
      {"new: the folder is made", v1, false, R::added, "Frmw import: Tovi_Frmw_1.10.17.hex (Tovi 1.10.17, " + std::to_string(v1.size()) + " bytes): new", v1},
      {"the same again: nothing written", v1, false, R::same,
       "Frmw import: Tovi_Frmw_1.10.17.hex (Tovi 1.10.17, " + std::to_string(v1.size()) + " bytes): the same image is there already", v1},
      {"other bytes: kept until confirmed", v1b, false, R::differs,
       "Frmw import: Tovi_Frmw_1.10.17.hex (Tovi 1.10.17, " + std::to_string(v1b.size()) +
           " bytes): another image of that name is there, kept until replacing is confirmed", v1},
      {"confirmed", v1b, true, R::replaced, "Frmw import: Tovi_Frmw_1.10.17.hex (Tovi 1.10.17, " + std::to_string(v1b.size()) + " bytes): replaced", v1b},
  };
  for (const auto& s : steps) {
    auto [im, lines] = run(s.bytes, "T1", s.replace, f.frmw);
    EXPECT_EQ(im.r, s.result) << s.what;
    EXPECT_EQ(im.file, "Tovi_Frmw_1.10.17.hex") << s.what;
    EXPECT_EQ(lines, std::vector<std::string>{s.line}) << s.what;
    // For "differs" this is still v1, although the bytes passed in were v1b.
    EXPECT_EQ(f.read("Tovi_Frmw_1.10.17.hex"), s.onDisk) << s.what;
    EXPECT_EQ(f.names(), std::vector<std::string>{"Tovi_Frmw_1.10.17.hex"}) << s.what;
  }
  // v1b was "differs" in the third step and is "same" now, so the comparison is with the file on
  // disk. The empty type accepts the model here.
  const frmwImport again = run(v1b, "", false, f.frmw).first;
  // Both sides are compared as parsed JSON, so member order and spacing in the message don't
  // matter.
  EXPECT_EQ(nlohmann::json::parse(toPage::frmwImport(resultName(again.r), again.model, again.version, again.file, again.reason)),
            (nlohmann::json{{"Result", "same"}, {"Model", "Tovi"}, {"Version", "1.10.17"}, {"File", "Tovi_Frmw_1.10.17.hex"}, {"Reason", ""}}));
}

TEST(FrmwImport, RefusedWithItsReasonAndNothingWritten) {
  folder f;
  struct refused {
    const char* what;
    std::string bytes;
    std::string type;
    std::string reason;
  } cases[] = {
      {"not Intel HEX", "PK\x03\x04 a zip file", "T1", "not an Intel HEX file"},
      {"empty", "", "", "not an Intel HEX file"},
      {"damaged", image("Tovi", "1.2").substr(0, 100), "T1", "line 3: an odd number of hexadecimal digits"},
      {"no marker", hexOf(filler(100)), "T1", "no version marker"},
      {"another model", image("Wrenx", "1.10.16"), "T1", "image of another model: Wrenx"},
      {"an unknown model, whatever the type", image("Qux", "1.0"), "", "image of an unknown model: Qux"},
      {"a model that makes no file name", image("Tovi/../x", "1.0"), "", "its version marker makes no file name: Tovi/../x 1.0"},
      {"a version that makes no file name", image("Tovi", "../../evil"), "", "its version marker makes no file name: Tovi ../../evil"},
      {"a version with a control character", image("Tovi", "1.0\x01"), "", "its version marker makes no file name: Tovi 1.0\x01"},
  };
  for (const auto& c : cases) {
    // Replacing is allowed in every case, so a refusal can't come from a name conflict.
    auto [im, lines] = run(c.bytes, c.type, true, f.frmw);
    EXPECT_EQ(im.r, frmwImport::result::refused) << c.what;
    EXPECT_EQ(im.reason, c.reason) << c.what;
    EXPECT_EQ(im.file, "") << c.what;
    // An assertion that stops the test, since lines[0] below needs an entry.
    ASSERT_EQ(lines.size(), 1u) << c.what;
    std::string logged = c.reason;  // as the log writes it: a control character escaped
    // The reason itself keeps the raw byte; only the log turns that one byte into the four
    // characters \x01.
    if (auto at = logged.find('\x01'); at != std::string::npos) logged.replace(at, 1, "\\x01");
    EXPECT_EQ(lines[0], "Frmw import: refused (" + std::to_string(c.bytes.size()) + " bytes): " + logged) << c.what;
    // The folder must still be absent after each case, so the accepted import at the end, which
    // creates it, has to come after the loop.
    EXPECT_FALSE(fs::exists(f.frmw)) << c.what;
  }
  // The type of a device whose serial was never programmed takes every model.
  EXPECT_EQ(run(image("Wrenx", "1.10.17"), "\xFF\xFF", false, f.frmw).first.r, frmwImport::result::added);
}

// A folder that cannot be written: the answer names it, and nothing is left behind.
TEST(FrmwImport, AFolderThatCannotBeWritten) {
  folder f;
  // The parent must exist first, as opening a file creates no directories.
  fs::create_directories(f.dir);
  // The temporary stream closes at the end of this statement, so the blocking file is complete
  // before the import runs.
  std::ofstream(f.frmw) << "a file where the folder should be";
  auto [im, lines] = run(image("Tovi", "1.10.17"), "T1", false, f.frmw);
  EXPECT_EQ(im.r, frmwImport::result::failed);
  EXPECT_EQ(im.reason, "cannot write into " + f.frmw.string() + ": a file, not a folder");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Frmw import: Tovi_Frmw_1.10.17.hex (Tovi 1.10.17, " + std::to_string(image("Tovi", "1.10.17").size()) +
                          " bytes) not written: " + im.reason);
  // Lists the parent, because names() would be empty with "Frmw" being a file. A temporary file
  // left beside it would show up here.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(f.dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"Frmw"});
}

}  // namespace
}  // namespace kelva
