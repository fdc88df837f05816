// The Intel HEX marker reader, the listing rules and the built-in images.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "frmw/catalogue.h"
#include "frmw/frmw.h"
#include "hexkit.h"
#include "platform/pagemsg.h"

namespace kelva {

namespace {

using namespace std::string_literals;
using namespace hexkit;

struct markerCase {
  const char* what;
  std::string image;
  std::string model, version;
};

TEST(HexReader, MarkerCases) {
  const std::string marker = "KELVA_Zuro_1.10.16\0"s;
  const std::string decoys = "KELVA_\n"s + "KELVA_Wrenx_9.9.9\n\0"s + "KELVA_SELFTEST\0\0\n"s + "xxKELVA_T"s + "\n";
  const markerCase cases[] = {
      {"LF line ends", hexOf(filler(40) + marker + filler(40)), "Zuro", "1.10.16"},
      {"CR LF line ends", hexOf(filler(40) + marker + filler(40), 16, "\r\n"), "Zuro", "1.10.16"},
      {"short records", hexOf(filler(7) + marker + filler(9), 3, "\r\n"), "Zuro", "1.10.16"},
      {"long records", hexOf(filler(100) + marker + filler(300), 255), "Zuro", "1.10.16"},
      {"one byte records", hexOf(marker, 1), "Zuro", "1.10.16"},
      {"decoys ahead of the marker", hexOf(filler(20) + decoys + filler(5) + marker), "Zuro", "1.10.16"},
      {"further pieces ignored", hexOf("KELVA_Tovi_1.8.3_beta_2\0"s), "Tovi", "1.8.3"},
      {"cut at the first zero byte", hexOf("KELVA_Tovi_1.8.3\0rest_x\0"s), "Tovi", "1.8.3"},
      {"no marker", hexOf(filler(200)), "", ""},
      {"empty image", "", "", ""},
      {"newline before the zero byte", hexOf("KELVA_Zuro_1.0\n\0"s), "", ""},
      {"no underscore after the prefix", hexOf("KELVA_Zuro1.0\0"s), "", ""},
      // The leftmost match decides, even when it has too few pieces and a good one follows.
      {"model followed by a zero byte", hexOf("KELVA_Zuro\0_\0\n"s + marker), "", ""},
      {"empty version", hexOf("KELVA_Zuro_\0"s), "Zuro", ""},
  };
  for (const auto& c : cases) {
    auto fv = getFrwmFileVer(c.image);
    EXPECT_EQ(fv.model, c.model) << c.what;
    EXPECT_EQ(fv.version, c.version) << c.what;
  }
}

TEST(HexReader, RecordRules) {
  std::string out;
  // Only data records count; a pair that is not hexadecimal gives a zero byte, and a zero byte
  // ends the marker like any other.
  const std::string image =
      ":020000024B45A5\n"    // type 02 record holding "KE": ignored
      "short\n"
      ";0300000041424398\n" +  // no colon: ignored
      hexOf(std::string(14, '\0') + "KELVA_Zuro_2.0", 16, "\r\n") +
      ":01000000ZZ00\r\n"     // "ZZ" gives 0x00
      ":G0000000414243\n";    // count "G0" is not hexadecimal: nothing is read
  ASSERT_TRUE(hexDataBytes(image, out));
  EXPECT_EQ(out, std::string(14, '\0') + "KELVA_Zuro_2.0" + "\0"s);
  auto fv = getFrwmFileVer(image);
  EXPECT_EQ(fv.model, "Zuro");
  EXPECT_EQ(fv.version, "2.0");

  // A line that ends before its declared data makes the file unusable, marker or not.
  const std::string cut = hexOf("KELVA_Zuro_2.0\0"s) + ":10000000414243\n";
  EXPECT_FALSE(hexDataBytes(cut, out));
  EXPECT_EQ(getFrwmFileVer(cut).model, "");
}

// The marker rule read straight from its pattern "KELVA_(.)*_(.)*\0", "." any byte but the
// newline byte: the leftmost place where "KELVA_" is followed on its line by a "_" and later a
// zero byte; cut at its first zero byte, split at every "_". Cubic time, plainly right.
frmwFileVer referenceMarker(std::string_view t) {
  for (size_t at = 0; at + 6 <= t.size(); ++at) {
    if (t.substr(at, 6) != "KELVA_") continue;
    bool match = false;
    for (size_t u = at + 6; u < t.size() && t[u] != '\n' && !match; ++u)
      for (size_t z = u + 1; t[u] == '_' && z < t.size() && t[z] != '\n' && !match; ++z) match = t[z] == '\0';
    if (!match) continue;
    std::string_view cut = t.substr(at);
    cut = cut.substr(0, cut.find('\0'));
    std::vector<std::string> pieces(1);
    for (char c : cut) {
      if (c == '_')
        pieces.emplace_back();
      else
        pieces.back().push_back(c);
    }
    if (pieces.size() < 3) return {};
    return {pieces[1], pieces[2]};
  }
  return {};
}

// The marker search against the reference, on random texts made of the pieces that matter and
// on crafted ones; also through the HEX decoding.
TEST(HexReader, MarkerSearchEqualsTheReference) {
  const std::vector<std::string> crafted = {
      "",
      "KELVA_",
      "KELVA_Zuro_1.0\0"s,
      "KELVA__\0"s,
      "KELVA_\0_\0"s,                         // the cut comes before the "_": two pieces
      "KELVA_Zuro_1.0\n\0"s,                  // a newline byte between
      "KELVA_a\nKELVA_b_c\0"s,                // the first line has no match, the second has
      "KELVA_KELVA_Zuro_2\0"s,                 // overlapping candidates on one line
      "KELVAKELVA_T_1\0"s,
      "xKELVA_x\nKELVA_y_\nKELVA_Tovi_3.1\0"s,
      "KELVA_a_b_c_d\0KELVA_e_f\0"s,
      "KELVA_\xff\xfe_\x80\0"s,
      "KELVA_Zuro_1\r\n_\0"s,
  };
  auto check = [](const std::string& data) {
    const frmwFileVer want = referenceMarker(data), got = markerFileVer(data);
    EXPECT_EQ(got.model, want.model) << testing::PrintToString(data);
    EXPECT_EQ(got.version, want.version) << testing::PrintToString(data);
    return !want.model.empty() || !want.version.empty();
  };
  for (const auto& c : crafted) {
    check(c);
    const frmwFileVer viaHex = getFrwmFileVer(hexOf(c, 3)), want = referenceMarker(c);
    EXPECT_EQ(viaHex.model, want.model) << testing::PrintToString(c);
    EXPECT_EQ(viaHex.version, want.version) << testing::PrintToString(c);
  }

  const std::vector<std::string> parts = {"KELVA_", "KELVA_", "KELVA", "_", "_", "\0"s, "\0"s, "\n", "Zuro", "1.2", "x", "K", "\r"};
  std::mt19937 rng(20240611);  // fixed: the same texts every run
  int found = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string data;
    const int n = std::uniform_int_distribution<int>(0, 24)(rng);
    for (int k = 0; k < n; ++k) data += parts[std::uniform_int_distribution<size_t>(0, parts.size() - 1)(rng)];
    found += check(data);
    if (HasFailure()) return;
  }
  EXPECT_GT(found, 2000);  // the texts do reach the interesting cases
}

// A long line of candidates that all fail until a zero byte comes at its end, or until the
// next line; the time this takes is a benchmark's (bench/frmw-list.cpp), the result is here.
TEST(HexReader, LongLineOfCandidates) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += "KELVA_";
  EXPECT_EQ(markerFileVer(data).model, "");
  const frmwFileVer zeroAtTheEnd = markerFileVer(data + '\0');  // the first "KELVA_" matches
  EXPECT_EQ(zeroAtTheEnd.model, "KELVA");
  EXPECT_EQ(zeroAtTheEnd.version, "KELVA");
  const frmwFileVer nextLine = markerFileVer(data + "\nKELVA_Zuro_1.0\0"s);
  EXPECT_EQ(nextLine.model, "Zuro");
  EXPECT_EQ(nextLine.version, "1.0");
}

TEST(Catalogue, NameAndModelRules) {
  for (auto [name, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"Zuro_Frmw_1.10.16.hex", true}, {"hex", true}, {".hex", true}, {"a.b.hex", true},
           {"image.HEX", false}, {"image.hex.bak", false}, {"notes.txt", false}, {"hexx", false}, {"x.hex ", false}})
    EXPECT_EQ(isHexName(name), ok) << name;
  const std::string ff = "\xFF\xFF";
  EXPECT_TRUE(modelFits("Zuro", "Z2"));
  EXPECT_TRUE(modelFits("Zeta", "Z3"));
  EXPECT_FALSE(modelFits("Zuro", "T1"));
  EXPECT_FALSE(modelFits("zuro", "Z2"));
  EXPECT_TRUE(modelFits("Wrenx", ff));
  EXPECT_FALSE(modelFits("Wrenx", "\xFF"));
  EXPECT_FALSE(modelFits("Wrenx", "\xFF\xFF\xFF"));
  EXPECT_FALSE(modelFits("Zuro", ""));
}

struct builtinImage {
  const char* name;
  char model;
  const char* version;
  size_t size;
};
const builtinImage kBuiltin[] = {
    {"Tovi_Frmw_1.10.16.hex", 'T', "1.10.16", 136656}, {"Tovi_Frmw_1.8.3.hex", 'T', "1.8.3", 125172},
    {"Wrenx_Frmw_1.10.16.hex", 'W', "1.10.16", 134896}, {"Wrenx_Frmw_1.7.5.hex", 'W', "1.7.5", 120998},
    {"Zuro_Frmw_1.10.16.hex", 'Z', "1.10.16", 79808},   {"Zuro_Frmw_1.8.0.hex", 'Z', "1.8.0", 61988},
};

TEST(Catalogue, BuiltinImages) {
  const EmbedTree tree = embed::firmware();
  ASSERT_EQ(tree.files().size(), std::size(kBuiltin));
  for (const auto& b : kBuiltin) {
    const EmbeddedFile* f = tree.find(b.name);
    ASSERT_NE(f, nullptr) << b.name;
    EXPECT_EQ(f->data.size(), b.size) << b.name;
    auto fv = getFrwmFileVer(f->data);
    ASSERT_FALSE(fv.model.empty()) << b.name;
    EXPECT_EQ(fv.model[0], b.model) << b.name;
    EXPECT_EQ(fv.version, b.version) << b.name;
    // Valid Intel HEX with 16 data bytes a record, and decoys ahead of the marker.
    size_t pos = 0, dataRecords = 0;
    while (pos < f->data.size()) {
      size_t nl = f->data.find('\n', pos);
      std::string_view line = f->data.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      ASSERT_EQ(line[0], ':') << b.name;
      if (line.substr(7, 2) == "00") {
        ++dataRecords;
        EXPECT_EQ(line.substr(1, 2), "10") << b.name;
      }
      unsigned sum = 0;
      for (size_t i = 1; i + 1 < line.size() && line[i] != '\r'; i += 2) sum += std::stoul(std::string(line.substr(i, 2)), nullptr, 16);
      EXPECT_EQ(sum & 0xFF, 0u) << b.name << " checksum at " << pos;
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    EXPECT_GT(dataRecords, 1000u) << b.name;
    EXPECT_EQ(checkIntelHex(f->data), "") << b.name;
    EXPECT_EQ(inspectImage(f->data).fv.version, b.version) << b.name;
    std::string data;
    ASSERT_TRUE(hexDataBytes(f->data, data));
    const size_t marker = data.find("KELVA_" + fv.model + "_" + fv.version + '\0');
    ASSERT_NE(marker, std::string::npos);
    EXPECT_LT(data.find("KELVA_"), marker) << b.name << " has no decoy";
  }
}

// A scratch folder, removed at the end.
struct scratch {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("kelva-frmw-" + std::to_string(::getpid()));
  scratch() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "Frmw");
  }
  ~scratch() { std::filesystem::remove_all(dir); }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir / "Frmw" / name, std::ios::binary) << bytes;
  }
};


TEST(Catalogue, Listing) {
  scratch s;
  s.put("Zuro_Frmw_1.10.16.hex", image("Zuro", "1.10.17"));  // replaces the built-in one
  s.put("notes.txt", image("Zuro", "9.0.0"));
  s.put("image.HEX", image("Zuro", "9.0.1"));
  s.put("image.hex.bak", image("Zuro", "9.0.2"));
  s.put("hex", image("Zeta", "3.1"));
  s.put("a.hex", image("Zuro", "0.1"));
  s.put("B.hex", image("Zuro", "0.2"));
  s.put("tovi.hex", image("Tovi", "2.0"));
  s.put("nomarker.hex", hexOf(filler(100)));
  s.put("noversion.hex", image("Zuro", ""));
  s.put("\xFF" "odd.hex", image("Zuro", "0.3"));
  std::filesystem::create_directory(s.dir / "Frmw" / "dir.hex");
  const EmbedTree tree = embed::firmware();

  auto z = listFrmwFiles("Z2", tree, s.dir / "Frmw");
  EXPECT_EQ(z.files, (nlohmann::json{{"B.hex", "0.2"},
                                     {"Zuro_Frmw_1.10.16.hex", "1.10.17"},
                                     {"Zuro_Frmw_1.8.0.hex", "1.8.0"},
                                     {"a.hex", "0.1"},
                                     {"hex", "3.1"},
                                     {"\xFF" "odd.hex", "0.3"}}));
  ASSERT_EQ(z.sources.size(), z.files.size());
  EXPECT_EQ(z.sources.at("Zuro_Frmw_1.10.16.hex").source, FrmwSource::folder);
  EXPECT_EQ(z.sources.at("Zuro_Frmw_1.10.16.hex").version, "1.10.17");
  EXPECT_EQ(z.sources.at("Zuro_Frmw_1.8.0.hex").source, FrmwSource::builtin);
  EXPECT_EQ(z.sources.at("hex").source, FrmwSource::folder);
  EXPECT_EQ(z.sources.at("hex").model, "Zeta");
  // Indented, members in ascending byte order; invalid UTF-8 in a name goes out as U+FFFD.
  EXPECT_EQ(toPage::frmwFiles(z.files),
            "{\n"
            "  \"Cmd\": \"FrmwFiles\",\n"
            "  \"Data\": {\n"
            "    \"B.hex\": \"0.2\",\n"
            "    \"Zuro_Frmw_1.10.16.hex\": \"1.10.17\",\n"
            "    \"Zuro_Frmw_1.8.0.hex\": \"1.8.0\",\n"
            "    \"a.hex\": \"0.1\",\n"
            "    \"hex\": \"3.1\",\n"
            "    \"\xEF\xBF\xBD" "odd.hex\": \"0.3\"\n"
            "  }\n"
            "}");

  // Two bytes 255 list every image of every model; the folder still replaces by name.
  auto all = listFrmwFiles("\xFF\xFF", tree, s.dir / "Frmw");
  std::set<std::string> names;
  for (auto& [k, v] : all.files.items()) names.insert(k);
  for (const auto& b : kBuiltin) EXPECT_TRUE(names.count(b.name)) << b.name;
  EXPECT_EQ(all.files["Zuro_Frmw_1.10.16.hex"], "1.10.17");
  EXPECT_EQ(all.files["tovi.hex"], "2.0");
  EXPECT_EQ(all.files.size(), 6u + 5u);  // six built-in, five more names from the folder

  // Without the folder: built-in images only. Without a match, or without a type: nothing.
  auto t = listFrmwFiles("T1", tree, s.dir / "missing");
  EXPECT_EQ(t.files, (nlohmann::json{{"Tovi_Frmw_1.10.16.hex", "1.10.16"}, {"Tovi_Frmw_1.8.3.hex", "1.8.3"}}));
  for (const char* type : {"Q1", ""}) {
    auto none = listFrmwFiles(type, tree, s.dir / "Frmw");
    EXPECT_TRUE(none.files.empty()) << type;
    EXPECT_TRUE(none.sources.empty()) << type;
  }
  EXPECT_EQ(toPage::frmwFiles(nlohmann::json::object()), "{\n  \"Cmd\": \"FrmwFiles\",\n  \"Data\": {}\n}");
}

// Files in the folder over 16 MiB are not listed (nor read), with one log line naming each.
TEST(Catalogue, ImagesOver16MiB) {
  scratch s;
  const std::filesystem::path folder = s.dir / "Frmw";
  // Line ends after the end record: nothing but line ends, so the image stays sound.
  const std::string edge = image("Zuro", "7.0");
  s.put("edge.hex", edge + std::string(kImageMax - edge.size(), '\n'));
  s.put("big.hex", edge + std::string(kImageMax + 1 - edge.size(), '\n'));
  s.put("huge.txt", "");
  std::filesystem::resize_file(folder / "huge.txt", 4 * kImageMax);
  testing::internal::CaptureStderr();
  const frmwListing l = listFrmwFiles("Z2", embed::firmware(), folder);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(l.files.value("edge.hex", ""), "7.0");
  EXPECT_FALSE(l.files.contains("big.hex"));
  EXPECT_FALSE(l.sources.count("big.hex"));
  const std::string line = "getFrmwFiles: " + (folder / "big.hex").generic_string() + " is larger than 16 MiB, not listed\n";
  EXPECT_EQ(log.size() > line.size() ? log.substr(log.size() - line.size()) : log, line);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// The command itself: "./Frmw/" of the working folder, U+FFFD in the type, the page's source map
// replaced, one reply.
TEST(Catalogue, GetFrmwFilesCommand) {
  scratch s;
  s.put("extra.hex", image("Wrenx", "2.0"));
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(s.dir);
  Frmw f;
  FrmwPage page;
  page.fsByFile["stale.hex"] = listedImage{FrmwSource::folder, "Zuro", "1.0", 0};
  std::vector<std::string> sent;
  PageConn conn{[&](const std::string& m) { sent.push_back(m); }, "test"};
  FrmwReport report;
  auto getFrmwFiles = [&](nlohmann::json data) {
    f.GetFrmwFiles(data.is_object() ? data : nlohmann::json::object(), conn, page, report);
  };
  auto names = [&] {
    std::vector<std::pair<std::string, FrmwSource>> out;
    for (const auto& [name, listed] : page.fsByFile) out.emplace_back(name, listed.source);
    return out;
  };

  getFrmwFiles({{"Type", "W3"}});
  ASSERT_EQ(sent.size(), 1u);
  auto reply = nlohmann::json::parse(sent[0]);
  EXPECT_EQ(reply["Data"], (nlohmann::json{{"Wrenx_Frmw_1.10.16.hex", "1.10.16"}, {"Wrenx_Frmw_1.7.5.hex", "1.7.5"},
                                           {"extra.hex", "2.0"}}));
  EXPECT_EQ(names(), (std::vector<std::pair<std::string, FrmwSource>>{{"Wrenx_Frmw_1.10.16.hex", FrmwSource::builtin},
                                                                     {"Wrenx_Frmw_1.7.5.hex", FrmwSource::builtin},
                                                                     {"extra.hex", FrmwSource::folder}}));

  getFrmwFiles({{"Type", "\xEF\xBF\xBD\xEF\xBF\xBD"}});
  EXPECT_EQ(nlohmann::json::parse(sent.at(1))["Data"].size(), 7u);
  EXPECT_EQ(page.fsByFile.size(), 7u);

  // A request without a text "Type" gets the empty list, and the source map is emptied.
  getFrmwFiles(nlohmann::json::object());
  getFrmwFiles({{"Type", 5}});
  EXPECT_EQ(nlohmann::json::parse(sent.at(3))["Data"], nlohmann::json::object());
  EXPECT_TRUE(page.fsByFile.empty());

  // A listed image loads through its source, checked again; the bytes are the file's.
  getFrmwFiles({{"Type", "W"}});
  std::string err;
  for (const auto& [name, listed] : page.fsByFile) {
    auto bytes = loadListedImage(name, listed, err);
    ASSERT_TRUE(bytes) << name << ": " << err;
    EXPECT_EQ(inspectImage(*bytes).fv.version, listed.version) << name;
  }
  EXPECT_EQ(*loadListedImage("extra.hex", page.fsByFile.at("extra.hex"), err), image("Wrenx", "2.0"));

  // What is refused at update time, before anything is sent: an image gone, grown past the
  // limit, damaged, or changed (even to another sound image) since it was listed.
  const listedImage extra = page.fsByFile.at("extra.hex");
  auto refused = [&](const std::string& name, const listedImage& listed) {
    err.clear();
    EXPECT_FALSE(loadListedImage(name, listed, err)) << name;
    return err;
  };
  EXPECT_EQ(refused("gone.hex", extra).rfind("./Frmw/gone.hex cannot be read: ", 0), 0u) << err;
  EXPECT_EQ(refused("extra.hex", listedImage{FrmwSource::builtin, "Wrenx", "2.0", extra.digest}),
            "the built-in extra.hex is missing");
  s.put("extra.hex", image("Wrenx", "2.1"));
  EXPECT_EQ(refused("extra.hex", extra), "extra.hex has changed since it was listed");
  s.put("extra.hex", image("Wrenx", "2.0") + "x");
  EXPECT_EQ(refused("extra.hex", extra), "extra.hex is damaged: line 8: data after the end-of-file record");
  std::string flipped = image("Wrenx", "2.0");
  char& digit = flipped[flipped.find('\n', flipped.find('\n') + 1) + 12];  // a data digit of line 3
  digit = digit == '0' ? '1' : '0';
  s.put("extra.hex", flipped);
  EXPECT_EQ(refused("extra.hex", extra).find("extra.hex is damaged: line "), 0u) << err;
  s.put("extra.hex", image("Wrenx", "2.0"));
  std::filesystem::resize_file(s.dir / "Frmw" / "extra.hex", kImageMax + 1);
  EXPECT_EQ(refused("extra.hex", extra), "./Frmw/extra.hex cannot be read: larger than 16 MiB");
  std::filesystem::current_path(old);
}

// Every fault of a damaged image, with the line it is on: none of them is listed, each logged.
TEST(Catalogue, DamagedImages) {
  const std::string good = image("Tovi", "1.2.3");
  ASSERT_EQ(checkIntelHex(good), "");
  auto lineOf = [&](int n) {  // the n-th line (from 1), without its line end
    size_t pos = 0;
    for (int i = 1; i < n; ++i) pos = good.find('\n', pos) + 1;
    return std::pair<size_t, size_t>{pos, good.find('\r', pos) - pos};
  };
  auto withLine = [&](int n, const std::string& line) {
    auto [at, len] = lineOf(n);
    return good.substr(0, at) + line + good.substr(at + len);
  };
  const size_t lines = std::count(good.begin(), good.end(), '\n');
  const std::string eof = ":00000001FF\r\n";
  const std::string beforeEof = good.substr(0, good.size() - eof.size());
  struct damaged {
    const char* what;
    std::string image;
    std::string fault;
  } cases[] = {
      {"empty", "", "not an Intel HEX file"},
      {"text", "hello\nworld\n", "not an Intel HEX file"},
      {"bad checksum", withLine(3, ":100010006162636465666768696A6B6C6D6E6F7000"), "line 3: checksum 00, the record needs 58"},
      {"cut file", good.substr(0, good.size() / 2), ""},
      {"cut after the marker", beforeEof, "no end-of-file record"},
      {"doubled end record", good + eof, "line " + std::to_string(lines + 1) + ": a second end-of-file record"},
      {"data after the end", good + ":0100000041BE\r\n", "line " + std::to_string(lines + 1) + ": data after the end-of-file record"},
      {"unknown record type", withLine(2, ":00000006FA"), "line 2: unknown record type 06"},
      {"end record holding data", withLine(2, ":0100000141BD"), "line 2: a record of type 01 holds 0 bytes, not 1"},
      {"address record of three bytes", withLine(1, ":03000004080000F1"), "line 1: a record of type 04 holds 2 bytes, not 3"},
      {"odd digit count", withLine(2, ":0000000000F"), "line 2: an odd number of hexadecimal digits"},
      {"not a digit", withLine(2, ":10001000616263646566676869GA6B6C6D6E6F7078"), "line 2: \"G\" is not a hexadecimal digit"},
      {"length byte too large", withLine(2, ":11001000616263646566676869"), "line 2: the length byte says 17 data bytes, the record holds 8"},
      {"no start code", withLine(2, "0000000000"), "line 2: no start code \":\""},
      {"empty line", withLine(2, ""), "line 2: an empty line"},
      {"too short", withLine(2, ":0000"), "line 2: too short for a record"},
      {"sound, no marker", hexOf(filler(100)), "no version marker"},
  };
  for (const auto& c : cases) {
    const frmwImage img = inspectImage(c.image);
    if (std::string(c.what) == "cut file") {
      EXPECT_NE(img.fault, "") << c.what;  // wherever the cut falls, it is a fault
    } else {
      EXPECT_EQ(img.fault, c.fault) << c.what;
    }
    EXPECT_EQ(img.fv.version, "") << c.what;
  }

  // In the folder: none listed; each damaged one named on a line with its first fault, the one
  // without a marker passed over without a word, the sound one listed.
  scratch s;
  for (const auto& c : cases) s.put(std::string(c.what) + ".hex", c.image);
  s.put("sound.hex", good);
  testing::internal::CaptureStderr();
  const frmwListing l = listFrmwFiles("T1", embed::firmware(), s.dir / "Frmw");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(l.files, (nlohmann::json{{"Tovi_Frmw_1.10.16.hex", "1.10.16"}, {"Tovi_Frmw_1.8.3.hex", "1.8.3"}, {"sound.hex", "1.2.3"}}));
  for (const auto& c : cases) {
    const std::string line = "getFrmwFiles: " + (s.dir / "Frmw" / (std::string(c.what) + ".hex")).generic_string() +
                             " is damaged, not listed: " + c.fault;
    if (c.fault == "no version marker") {
      EXPECT_EQ(log.find(std::string(c.what) + ".hex"), std::string::npos) << log;
    } else if (!c.fault.empty()) {
      EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
    }
  }
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(std::size(cases) - 1)) << log;
}

}  // namespace
}  // namespace kelva
