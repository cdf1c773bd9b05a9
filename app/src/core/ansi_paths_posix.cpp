#include "core/ansi_paths.hpp"

namespace core {

// Paths are bytes here and reach a child as they are: everything fits.
const AnsiPathSystem& ansi_path_system() {
  static const AnsiPathSystem system{[](std::string_view) { return true; }, {}, "UTF-8", std::nullopt, true, {}};
  return system;
}

}  // namespace core
