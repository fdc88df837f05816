#pragma once
// Files on the disk: one written whole so that readers see either its old content or the new,
// lines appended to one that only ever grows, and reading one whole.
#include <filesystem>
#include <string>
#include <string_view>

namespace kelva {

// Writes `bytes` to `target`: a temporary file in the same folder, flushed to the disk, then
// renamed over `target` (replacing it). On failure nothing is left behind (the temporary file is
// removed, `target` is as it was) and the result is the system's description of the failure;
// empty on success. Temporary files are named ".import-<hex>.tmp".
std::string writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

// Appends `line` (which ends with a line end) to the file `target`, making the file and its
// folder when they are not there, and returns once the bytes are on the disk (fsync;
// FlushFileBuffers on Windows), with the folder's entry for a new file. The line starts a line of
// its own: when the file's last byte is no line end (a write that power loss cut short), a line
// end goes first. Nothing already in the file is touched. Empty on success, else the system's
// description of the failure.
std::string appendLineDurably(const std::filesystem::path& target, std::string_view line);

// The whole content of the file `p` into `out`; false with the system's description in `err`.
bool readWholeFile(const std::filesystem::path& p, std::string& out, std::string& err);

}  // namespace kelva
