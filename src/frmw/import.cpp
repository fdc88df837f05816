#include "frmw/import.h"

#include <exception>
#include <system_error>

#include "frmw/catalogue.h"
#include "platform/files.h"
#include "platform/log.h"

namespace kelva {

namespace {

using result = frmwImport::result;

// The models of the product line, by the letter their devices' type codes begin with.
bool knownModel(std::string_view model) {
  return !model.empty() && (model[0] == 'Z' || model[0] == 'T' || model[0] == 'W');
}

// Marker texts that make a plain file name: letters and digits for the model; digits, letters
// and ".", "-", "+" for the version, beginning with a digit or letter. Nothing else can reach
// the name (no separator, no "..", no control character).
bool plainText(std::string_view s, std::string_view extra) {
  // With ".-+" as `extra`, "1.8.5" passes, while "1..8" and "1.8." fail at the last test.
  if (s.empty() || s.size() > 40) return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return s.find("..") == std::string_view::npos && s.front() != '.' && s.back() != '.';
}

// `im` comes by value and goes back with what was read so far: a refusal after the marker was read
// still carries model and version. `file` stays empty, since each refusal comes before the name is
// built.
frmwImport refuse(frmwImport im, std::size_t size, std::string reason) {
  im.r = result::refused;
  im.reason = std::move(reason);
  logLine("Frmw import: refused (" + std::to_string(size) + " bytes): " + im.reason);
  return im;
}

frmwImport importInto(std::string_view bytes, std::string_view typeCode, bool replace, const std::filesystem::path& folder,
                      const EmbedTree& builtins) {
  frmwImport im;
  if (bytes.size() > kImageMax) return refuse(im, bytes.size(), "larger than 16 MiB");
  const frmwImage img = inspectImage(bytes);
  if (!img.fault.empty()) return refuse(im, bytes.size(), img.fault);
  im.model = img.fv.model;
  im.version = img.fv.version;
  if (!knownModel(im.model)) return refuse(im, bytes.size(), "image of an unknown model: " + im.model);
  if (!typeCode.empty() && !modelFits(im.model, typeCode)) return refuse(im, bytes.size(), "image of another model: " + im.model);
  if (!plainText(im.model, "") || !plainText(im.version, ".-+"))
    return refuse(im, bytes.size(), "its version marker makes no file name: " + im.model + " " + im.version);
  im.file = im.model + "_Frmw_" + im.version + ".hex";
  const std::string sizeText = std::to_string(bytes.size()) + " bytes";
  const std::string what = im.file + " (" + im.model + " " + im.version + ", " + sizeText + ")";

  const std::filesystem::path target = folder / im.file;
  std::error_code ec;
  const bool inFolder = std::filesystem::exists(target, ec);
  const EmbeddedFile* builtin = builtins.find(im.file);
  const bool exists = inFolder || builtin;
  if (exists) {
    std::string old, err;
    bool tooLarge = false;
    const bool same = inFolder ? readImageFile(target, old, tooLarge, err) && old == bytes : builtin->data == bytes;
    if (same) {
      im.r = result::same;
      logLine("Frmw import: " + what + ": the same image is there already");
      return im;
    }
    if (!replace) {
      im.r = result::differs;
      logLine("Frmw import: " + what + ": another image of that name is there, kept until replacing is confirmed");
      return im;
    }
  }
  std::string err;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::error_code ignored;
    err = std::filesystem::exists(folder, ignored) && !std::filesystem::is_directory(folder, ignored) ? "a file, not a folder"
                                                                                                   : ec.message();
  }
  if (err.empty()) err = writeFileAtomically(target, bytes);
  if (!err.empty()) {
    im.r = result::failed;
    std::filesystem::path shown = std::filesystem::absolute(folder, ec).lexically_normal();
    if (shown.filename().empty()) shown = shown.parent_path();
    im.reason = "cannot write into " + shown.string() + ": " + err;
    logLine("Frmw import: " + what + " not written: " + im.reason);
    return im;
  }
  im.r = exists ? result::replaced : result::added;
  logLine("Frmw import: " + what + (exists ? ": replaced" : ": new"));
  return im;
}

}  // namespace

frmwImport importImage(std::string_view bytes, std::string_view typeCode, bool replace,
                       const std::filesystem::path& folder, const EmbedTree& builtins) {
  try {
    return importInto(bytes, typeCode, replace, folder, builtins);
  } catch (const std::exception& e) {
    frmwImport im;
    im.r = result::failed;
    im.reason = e.what();
    logLine("Frmw import: failed (" + std::to_string(bytes.size()) + " bytes): " + im.reason);
    return im;
  }
}

const char* resultName(frmwImport::result r) {
  switch (r) {
    case result::added: return "added";
    case result::replaced: return "replaced";
    case result::same: return "same";
    case result::differs: return "differs";
    case result::refused: return "refused";
    case result::failed: return "failed";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "failed";
}

}  // namespace kelva
