#pragma once
// Read-only file trees built into the executable (see cmake/Embed.cmake).
#include <span>
#include <string_view>

namespace kelva {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

class EmbedTree {
 public:
  explicit EmbedTree(std::span<const EmbeddedFile> files) : files_(files) {}
  // The file of that bare name, or nullptr. Names hold no folder part.
  const EmbeddedFile* find(std::string_view name) const {
    for (const auto& f : files_)
      if (f.name == name) return &f;
    return nullptr;
  }
  // Every file, in ascending byte order of the names.
  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

namespace embed {
EmbedTree web();       // the page files, served under /embed/
EmbedTree firmware();  // the built-in firmware images, never served
EmbedTree meta();      // the version record
}  // namespace embed

}  // namespace kelva
