#pragma once
// Firmware images brought in from the page: checked as every image is, named from their marker
// (never from the name they came with), and written into the folder of further images whole.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/embedfs.h"

namespace kelva {

struct frmwImport {
  enum class result {
    added,     // a new image, written
    replaced,  // an image of the same name and other bytes, replaced as asked
    same,      // the same bytes were there already: nothing written
    differs,   // an image of the same name and other bytes is there: kept, until replacing is asked
    refused,   // damaged, foreign, of another model or too large: nothing written
    failed,    // the folder cannot be written: nothing written
  };
  result r = result::refused;
  std::string model, version, file;  // from the marker; empty when refused before it was read
  std::string reason;                // refused, failed: why, in words
};

// Imports `bytes` into `folder` (made when missing) as "<model>_Frmw_<version>.hex". With a
// `typeCode` (a device's, raw bytes), an image whose model does not fit it is refused. A name
// that one of `builtins` carries is treated as a file of the folder would be: the same bytes are
// "same", other bytes are "differs" until replacing is asked (the folder's image then takes the
// built-in's place in the listings). Logs the outcome: the file name, model, version, size, and
// whether it was new or replaced. Nothing it meets throws: a fault is "failed", logged.
frmwImport importImage(std::string_view bytes, std::string_view typeCode, bool replace,
                       const std::filesystem::path& folder, const EmbedTree& builtins = embed::firmware());

// The result's name in the answer to the page: "added", "replaced", "same", "differs",
// "refused", "failed".
const char* resultName(frmwImport::result r);

}  // namespace kelva
