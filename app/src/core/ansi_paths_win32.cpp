#include "core/ansi_paths.hpp"

#include <windows.h>

#include <climits>

#include "core/path_text.hpp"
#include "core/wide_text.hpp"

namespace core {

namespace fs = std::filesystem;

namespace {

// The round trip the C runtime makes for a child's argv: to the ANSI code
// page (no best-fit letters: "Ө" must not quietly become "O") and back.
bool fits_active_code_page(std::string_view utf8) {
  if (utf8.empty()) return true;
  if (utf8.size() > INT_MAX / 2) return false;
  const std::wstring wide = widen(utf8);
  if (wide.empty()) return false;
  // With "Use Unicode UTF-8 for worldwide language support" the ANSI code
  // page is UTF-8 itself (and takes no used-default flag).
  if (::GetACP() == CP_UTF8) return narrow(wide) == utf8;
  const int size = static_cast<int>(wide.size());
  BOOL used_default = FALSE;
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, nullptr, 0, nullptr,
                                      &used_default);
  if (n <= 0 || used_default) return false;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  used_default = FALSE;
  if (::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), size, bytes.data(), n, nullptr,
                            &used_default) != n ||
      used_default)
    return false;
  const int m = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), n, nullptr, 0);
  if (m <= 0) return false;
  std::wstring back(static_cast<std::size_t>(m), L'\0');
  if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, bytes.data(), n, back.data(), m) != m) return false;
  return back == wide;
}

std::optional<fs::path> short_path_name(const fs::path& path) {
  const std::wstring& wide = path.native();
  const DWORD need = ::GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (need == 0) return std::nullopt;
  std::wstring buffer(need, L'\0');
  const DWORD got = ::GetShortPathNameW(wide.c_str(), buffer.data(), need);
  if (got == 0 || got >= need) return std::nullopt;
  buffer.resize(got);
  return fs::path(buffer);
}

std::optional<fs::path> program_data() {
  for (const char* name : {"ProgramData", "ALLUSERSPROFILE"}) {
    if (auto value = env_utf8(name); value && !value->empty()) return utf8_path(*value);
  }
  return std::nullopt;
}

// Wine's ntdll says so; its loader gives a program its long path back.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

const AnsiPathSystem& ansi_path_system() {
  static const AnsiPathSystem system{fits_active_code_page, short_path_name, std::to_string(::GetACP()),
                                     program_data(), !under_wine()};
  return system;
}

}  // namespace core
