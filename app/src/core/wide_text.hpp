// UTF-8 <-> UTF-16 for the wide Windows calls (environment, command lines,
// names from Win32 calls). Only the Windows build has these; invalid input
// becomes U+FFFD rather than failing (flags 0 on both conversions).
#pragma once

#include <string>
#include <string_view>

namespace core {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace core

namespace core {

// The system's message for a Windows error code (GetLastError, WSAGetLastError),
// without the trailing line break; "error <code>" when it has none.
std::string windows_error_text(unsigned long code);

}  // namespace core
