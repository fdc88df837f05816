#pragma once
// The firmware catalogue: which images fit a device type, and which version each carries.
// Images are Intel HEX text; model and version come from the marker inside the decoded data,
// never from the file name.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <optional>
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

// Checks an image as the boot loader will take it: every line (up to "\n", a "\r" before it
// allowed) a record of start code ":", an even number of hexadecimal digits, as many data bytes
// as its length byte says, a known type (00 to 05, each of its own length for 01 to 05) and a
// right checksum; exactly one end-of-file record, with nothing but line ends after it. Returns
// the first fault in words ("not an Intel HEX file", "line 12: checksum ...", "no end-of-file
// record"), empty when the image is sound.
std::string checkIntelHex(std::string_view image);

// An image checked for listing and sending: checkIntelHex, then the marker.
struct frmwImage {
  frmwFileVer fv;
  std::string fault;  // empty: sound, with a model and a version ("no version marker" otherwise)
};
frmwImage inspectImage(std::string_view image);

// A digest of an image's bytes, to tell an image that changed after it was listed.
std::size_t imageDigest(std::string_view image);

// The name's extension (after its last ".", or the whole name without one) is exactly "hex".
bool isHexName(std::string_view name);

// The image's model fits the type code: same first byte, or the type code is two bytes 0xFF.
bool modelFits(std::string_view model, std::string_view typeCode);

// One listing: file name to version (a sorted object), and file name to its image.
struct frmwListing {
  nlohmann::json files = nlohmann::json::object();
  std::map<std::string, listedImage> sources;
};

// Lists the sound images of `builtin`, then those of `folder`, in name order; a folder file
// replaces a built-in one of the same name. `typeCode` holds raw bytes (0xFF restored). A damaged
// image is not listed: a log line names it and its first fault.
frmwListing listFrmwFiles(std::string_view typeCode, const EmbedTree& builtin,
                          const std::filesystem::path& folder);


// The bytes of the regular file `p` into `out`, when it holds at most kImageMax of them. The
// size is asked first and the reading stops past the limit, so a file that grows meanwhile is
// never read whole either. Otherwise false, with `tooLarge` set for a larger file and `err` the
// reason in words.
bool readImageFile(const std::filesystem::path& p, std::string& out, bool& tooLarge, std::string& err);

// The bytes of a listed image, read once through its source and checked again: sound, of the
// model and version it was listed with, and unchanged since. On failure nothing, and `err` says
// why in words.
std::optional<std::string> loadListedImage(const std::string& name, const listedImage& listed, std::string& err);

}  // namespace kelva
