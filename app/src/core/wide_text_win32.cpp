/*
 * Converts text between UTF-8 and UTF-16 with the usual two calls to each Win32 converter: one to
 * measure, one to fill. It also turns a Windows error code into one line of UTF-8 text, using
 * narrow on the system's message.
 */
#include "core/wide_text.hpp"

#include <windows.h>

#include <climits>

namespace core {

std::wstring widen(std::string_view utf8) {
  // Empty input returns an empty string without calling Windows. The converters take int lengths,
  // so input longer than INT_MAX also gives an empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  // With no output buffer this call only counts the UTF-16 units needed. The explicit length means
  // no terminating null is counted or written.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace core

namespace core {

std::string windows_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD n = 0;
  // English where the system has it, so logs read the same everywhere.
  for (DWORD language : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    // Language 0 lets the system choose a language when no US English message exists.
    n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n > 0) break;
  }
  std::string text;
  // The returned count excludes the terminating null, so the view covers exactly the message.
  if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace core
