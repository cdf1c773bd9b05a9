#ifdef _WIN32
#include "core/path_text.hpp"

#include <windows.h>

#include <climits>
#include <cstdlib>

namespace core {

// Flags 0 on both calls: invalid input becomes U+FFFD instead of an error.
std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int size = static_cast<int>(text.size());
  int wide_size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), wide_size);
  return wide;
}

std::string utf8_from_wide(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int size = static_cast<int>(wide.size());
  int narrow_size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(narrow_size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), narrow_size, nullptr, nullptr);
  return text;
}

std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(wide_from_utf8(text)); }

std::string path_utf8(const std::filesystem::path& path) { return utf8_from_wide(path.native()); }

std::optional<std::string> env_utf8(const char* name) {
  const std::wstring wide_name = wide_from_utf8(name);
  if (const wchar_t* value = ::_wgetenv(wide_name.c_str())) return utf8_from_wide(value);
  return std::nullopt;
}

}  // namespace core
#endif
