#pragma once
// Writing a file so that readers see either its old content or the new, whole.
#include <filesystem>
#include <string>
#include <string_view>

namespace kelva {

// Writes `bytes` to `target`: a temporary file in the same folder, flushed to the disk, then
// renamed over `target` (replacing it). On failure nothing is left behind (the temporary file is
// removed, `target` is as it was) and the result is the system's description of the failure;
// empty on success. Temporary files are named ".import-<hex>.tmp".
std::string writeFileAtomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kelva
