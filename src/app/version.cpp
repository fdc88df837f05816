/*
 * Turns the embedded JSON version record into numbers and a text, and the numbers into a line of
 * script. Broken input costs only the affected values, never an exception.
 */
#include "app/version.h"

#include <nlohmann/json.hpp>

#include "platform/embedfs.h"
#include "platform/json.h"

namespace kelva {

namespace {
// Goes down one object per key; a number stored as text, such as "3", counts as 0.
int intAt(const nlohmann::json& j, std::initializer_list<const char*> path) {
  const nlohmann::json* cur = &j;
  for (const char* key : path) {
    if (!cur->is_object()) return 0;
    auto it = cur->find(key);
    if (it == cur->end()) return 0;
    cur = &*it;
  }
  return cur->is_number_integer() ? cur->get<int>() : 0;
}
}  // namespace

VersionInfo decodeVersion(std::string_view text) {
  VersionInfo v;
  // With exceptions off, a parse failure yields a discarded value, which the object check below
  // also turns away.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return v;
  v.major = intAt(j, {"FixedFileInfo", "FileVersion", "Major"});
  v.minor = intAt(j, {"FixedFileInfo", "FileVersion", "Minor"});
  v.patch = intAt(j, {"FixedFileInfo", "FileVersion", "Patch"});
  if (auto s = j.find("StringFileInfo"); s != j.end() && s->is_object())
    if (auto p = textMember(*s, "ProductVersion")) v.text = *p;
  return v;
}

const VersionInfo& version() {
  // Initialised once, even if several threads arrive together.
  static const VersionInfo v = [] {
    auto* f = embed::meta().find("versioninfo.json");
    return f ? decodeVersion(f->data) : VersionInfo{};
  }();
  return v;
}

std::string versionScript(const VersionInfo& v) {
  return "version = \"v" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.patch) + "\"";
}

}  // namespace kelva
