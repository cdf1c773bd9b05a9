// A fresh folder under the system temp folder, removed with its content at
// the end of the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "core/path_text.hpp"

class ScratchDir {
 public:
  ScratchDir() {
    namespace fs = std::filesystem;
    std::random_device random;
    const fs::path base = fs::temp_directory_path();
    // A name nobody else holds, private to the user like mkdtemp's.
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      fs::path candidate = base / fmt::format("launcher-test-{:08x}", static_cast<std::uint32_t>(random()));
      std::error_code ec;
      if (fs::create_directory(candidate, ec)) path_ = candidate;
    }
    if (path_.empty()) throw std::runtime_error("cannot make a scratch folder");
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  ~ScratchDir() {
    std::error_code ec;
    // Restore write access first so tests may leave read-only folders behind.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
      if (e.is_directory(ec))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                     ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The name is UTF-8 text, as the launcher's own names are.
  std::filesystem::path operator/(const std::string& name) const { return path_ / core::utf8_path(name); }

 private:
  std::filesystem::path path_;
};
