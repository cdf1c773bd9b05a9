/*
 * On Windows, converts through UTF-16 with widen and narrow, and reads the environment with the
 * wide getenv, so names outside the ANSI code page survive both ways.
 */
#ifdef _WIN32
#include "core/path_text.hpp"
#include "core/wide_text.hpp"

#include <windows.h>

#include <cstdlib>

namespace core {

std::filesystem::path utf8_path(std::string_view text) { return std::filesystem::path(widen(text)); }

std::string path_utf8(const std::filesystem::path& path) { return narrow(path.native()); }

std::optional<std::string> env_utf8(const char* name) {
  const std::wstring wide_name = widen(name);
  if (const wchar_t* value = ::_wgetenv(wide_name.c_str())) return narrow(value);
  return std::nullopt;
}

}  // namespace core
#endif
