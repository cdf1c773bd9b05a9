#include "provision/runtime_place.hpp"

#include "core/logger.hpp"
#include "core/path_text.hpp"

namespace provision {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> runtime_java_dir(const fs::path& data_dir, std::uint32_t major,
                                                      const core::AnsiPathSystem& system) {
  const fs::path tail = fs::path("runtime") / "java" / std::to_string(major);
  const fs::path preferred = data_dir / tail;
  const std::optional<fs::path> root = core::ansi_fallback_folder(data_dir, system);
  std::optional<fs::path> fallback;
  if (root) fallback = *root / tail;
  // Java finds its home from its own path: a short form works only where
  // the program keeps it.
  const core::AnsiPlaceChoice choice =
      core::choose_ansi_folder(preferred, fallback, system, system.program_keeps_short_path);
  switch (choice.place) {
    case core::AnsiPlace::preferred:
      return preferred;
    case core::AnsiPlace::moved:
      // Checked on every start, not only when installing: the runtime found
      // there is started as it is.
      if (system.private_folder) {
        if (auto ok = system.private_folder(*root, choice.folder); !ok) return std::unexpected(std::move(ok.error()));
      }
      core::log_warn("app_lib::runtime",
                     "Java runtime kept in {}: Java cannot be given {} (letters outside code page {}, and no short "
                     "form that Java would see as its home)",
                     core::path_utf8(choice.folder), core::path_utf8(preferred), system.code_page);
      return choice.folder;
    case core::AnsiPlace::refused:
      break;
  }
  return std::unexpected(core::ansi_refusal_text(preferred, system));
}

}  // namespace provision
