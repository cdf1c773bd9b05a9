// The self-updater on Linux: feeds and packages over HTTP(S), minisign
// signatures, and a package that is a tar.gz of the program's folder,
// swapped in place of that folder with one exchange where it can.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "platform/package_updater.hpp"
#include "platform/self_updater.hpp"

namespace platform::linux_updater {

using package_updater::kInstallMarker;

// Where the update swaps folders; tests make the one-step exchange fail and
// stop the process between the steps.
struct SwapSeams {
  // Exchanges two folders in one step: 0, or the errno value.
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  // Called after each rename; the step's name ("aside", "into place", ...).
  std::function<void(std::string_view step)> after_step;
};

using package_updater::Unpacker;

// The program's folder is replaced whole by an install; the package is a
// tar.gz of it.
struct Settings : package_updater::PackageSettings {
  Settings() { target = "linux"; }
  SwapSeams seams;
};

// What start-up tidying found beside the program's folder.
struct Tidied {
  // The copy put back where the program's folder was missing.
  std::optional<std::filesystem::path> restored;
  std::size_t removed = 0;
};

// Puts a complete copy back when an interrupted install left no program
// folder (the previous program first, else the unpacked new one), then
// removes the update's leftovers beside the folder. Leftovers of another
// running process (one that started before they were made) are left alone,
// and so is `keep` (a package about to go in).
Tidied tidy_installation(const std::filesystem::path& install_dir, const std::string& executable_name,
                         const std::filesystem::path& keep = {});

std::unique_ptr<SelfUpdaterBuilder> make_builder(SelfUpdaterDefaults defaults, Settings settings);

// The key of a feed's "platforms" object for this target, "linux-x86_64".
std::string platform_key(const Settings& settings);

// Replaces this process with the executable and the arguments (after the
// program name); returns only when the exec failed.
std::expected<void, std::string> exec_program(const std::filesystem::path& executable,
                                              const std::vector<std::string>& args);

// This process's arguments after the program name.
std::vector<std::string> current_process_args();

}  // namespace platform::linux_updater
