#pragma once
// JSON as the program reads and writes it: text members of objects that come from outside, and
// output as the page expects it (invalid UTF-8 written as U+FFFD). The messages to the page are
// built in platform/pagemsg.h.
#include <nlohmann/json.hpp>
#include <string>

namespace kelva {

using ojson = nlohmann::ordered_json;

// The text member `key` of `obj`, or null when `obj` is no object, has no such member or the
// member is not a text. Never throws; the pointer lives as long as `obj` is not changed.
inline const std::string* textMember(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

template <class J>
std::string dumpCompact(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
template <class J>
std::string dumpIndented(const J& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kelva
