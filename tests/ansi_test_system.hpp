// A stand-in for what the system says about paths handed to Java: a code
// page of plain ASCII, and short names only where the table gives one (an
// existing path); everything else has none.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/ansi_paths.hpp"
#include "core/path_text.hpp"

namespace ansi_test {

// Paths written with "/" below a root of this system, so one table reads the
// same on both.
inline std::filesystem::path P(const std::string& rest) {
#ifdef _WIN32
  return core::utf8_path("C:/" + rest).lexically_normal();
#else
  return core::utf8_path("/" + rest).lexically_normal();
#endif
}
inline std::string T(const std::string& rest) { return core::path_utf8(P(rest)); }
// A relative path as this system writes it.
inline std::string R(const std::string& rest) { return core::path_utf8(core::utf8_path(rest).lexically_normal()); }

inline core::AnsiPathSystem ascii_system(std::map<std::filesystem::path, std::filesystem::path> shorts = {},
                                         std::optional<std::filesystem::path> shared_root = std::nullopt) {
  core::AnsiPathSystem s;
  s.fits = [](std::string_view text) {
    for (unsigned char c : text)
      if (c >= 0x80) return false;
    return true;
  };
  s.short_path = [shorts = std::move(shorts)](const std::filesystem::path& p) -> std::optional<std::filesystem::path> {
    auto it = shorts.find(p.lexically_normal());
    if (it == shorts.end()) return std::nullopt;
    return it->second;
  };
  s.code_page = "1252";
  s.shared_root = std::move(shared_root);
  return s;
}

}  // namespace ansi_test
