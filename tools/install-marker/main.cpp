// Usage: install-marker <folder> <version>
// Writes <folder>/.quarvelin-installation listing every file below the
// folder with its size, as the self-update reads it, and prints the count.
#include <cstdio>
#include <filesystem>

#include "core/path_text.hpp"
#include "platform/package_updater.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: install-marker <folder> <version>\n");
    return 2;
  }
  const std::filesystem::path folder = core::utf8_path(argv[1]);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    std::fprintf(stderr, "install-marker: %s is not a folder\n", argv[1]);
    return 1;
  }
  auto marker = platform::package_updater::write_marker_for(folder, argv[2]);
  if (!marker) {
    std::fprintf(stderr, "install-marker: %s\n", marker.error().c_str());
    return 1;
  }
  std::printf("%zu files listed in %s\n", marker->files.size(),
              core::path_utf8(folder / platform::package_updater::kInstallMarker).c_str());
  return 0;
}
