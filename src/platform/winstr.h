#pragma once
// Texts at the Windows API's edge: the program's texts are UTF-8, the wide API's are UTF-16.
#ifdef _WIN32
#include <string>
#include <string_view>

namespace kelva {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf8(std::wstring_view text);

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::wstring wide(std::string_view text);

// The system's description of a Windows error code (GetLastError, WSAGetLastError).
std::string windowsErrorText(unsigned long code);

}  // namespace kelva
#endif  // _WIN32
