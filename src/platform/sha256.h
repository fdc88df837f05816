#pragma once
// SHA-256 (FIPS 180-4) of bytes, as 64 lower-case hexadecimal digits: what names an image in
// records a technician hands over, so that anyone can check which bytes went to a device.
#include <string>
#include <string_view>

namespace kelva {

std::string sha256Hex(std::string_view bytes);

}  // namespace kelva
