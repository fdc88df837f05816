#pragma once
// The firmware catalogue: which images fit a device type, and which version each carries.
// Images are Intel HEX text; model and version come from the marker inside the decoded data,
// never from the file name.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "frmw/frmw.h"
#include "platform/embedfs.h"

namespace kelva {

// The folder of further images, relative to the working directory.
inline constexpr const char* kFrmwFolder = "./Frmw/";
// Images larger than this are not listed, nor sent.
inline constexpr std::uintmax_t kImageMax = 16 * 1024 * 1024;

struct frmwFileVer {
  std::string model;
  std::string version;
};

// The data bytes of every data record (":" + count + address + "00"), in line order. Other
// record types, addresses and checksums are ignored; a pair that is not hexadecimal gives 0.
// Returns false, with `out` cleared, when a record's line ends before its declared data.
bool hexDataBytes(std::string_view image, std::string& out);

// Model and version from the marker "KELVA_" model "_" version 0x00 in decoded image data: the
// leftmost place where "KELVA_" is followed, before the next newline byte, by a "_" and later a
// zero byte; cut at its first zero byte and split at every "_", the second piece is the model
// and the third the version. Both are empty without such a place or with fewer than three
// pieces. Takes time linear in the data's size.
frmwFileVer markerFileVer(std::string_view data);

// The same over an Intel HEX image: hexDataBytes, then markerFileVer.
frmwFileVer getFrwmFileVer(std::string_view image);

// The name's extension (after its last ".", or the whole name without one) is exactly "hex".
bool isHexName(std::string_view name);

// The image's model fits the type code: same first byte, or the type code is two bytes 0xFF.
bool modelFits(std::string_view model, std::string_view typeCode);

// One listing: file name to version (a sorted object), and file name to its source.
struct frmwListing {
  nlohmann::json files = nlohmann::json::object();
  std::map<std::string, FrmwSource> sources;
};

// Lists the images of `builtin`, then those of `folder`, in name order; a folder file replaces
// a built-in one of the same name. `typeCode` holds raw bytes (0xFF restored).
frmwListing listFrmwFiles(std::string_view typeCode, const EmbedTree& builtin,
                          const std::filesystem::path& folder);

// The reply to "getFrmwFiles": {"Cmd":"FrmwFiles","Data":{...}}, indented by two spaces.
std::string frmwFilesMsg(const nlohmann::json& files);

// Opening a listed file through its source. On failure the result is empty (size: false) and
// `err` holds the error's description.
bool frmwFileSize(FrmwSource src, const std::string& name, std::uintmax_t& size, std::string& err);
std::unique_ptr<std::istream> openFrmwFile(FrmwSource src, const std::string& name, std::string& err);

}  // namespace kelva
