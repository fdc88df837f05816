#pragma once
// JSON output as the page expects it: invalid UTF-8 written as U+FFFD.
#include <nlohmann/json.hpp>
#include <string>

namespace kelva {

using ojson = nlohmann::ordered_json;

template <class J>
std::string dumpCompact(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
template <class J>
std::string dumpIndented(const J& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// {"Cmd":cmd,"<member>":value}, compact: the common shape of every message to the page.
template <class V>
std::string pageMsg(const char* cmd, const char* member, V&& value) {
  ojson j;
  j["Cmd"] = cmd;
  j[member] = std::forward<V>(value);
  return dumpCompact(j);
}

}  // namespace kelva
