#ifdef _WIN32
#include "shell/scrubber.hpp"

#include <windows.h>

#include <cstdlib>
#include <string>

#include "core/path_text.hpp"

namespace shell {

// The wide environment: the narrow one is in the ANSI code page, and a user
// name outside it would never match the UTF-8 report text it is scrubbed from.
std::optional<std::string> process_env_lookup(const char* name) {
  const std::wstring wide_name = core::wide_from_utf8(name);
  if (const wchar_t* v = ::_wgetenv(wide_name.c_str())) return core::utf8_from_wide(v);
  return std::nullopt;
}

}  // namespace shell
#endif
