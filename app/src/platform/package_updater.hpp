// What the self-updaters of every system share: asking the feeds, fetching
// and verifying the package, and unpacking it next to the program. Putting
// the unpacked program in place of the running one is each system's own
// (an Installer).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.hpp"
#include "platform/self_updater.hpp"

namespace platform::package_updater {

// The file that marks a folder as the launcher's own installation. Only
// such a folder is ever replaced: run from anywhere else (a build folder,
// ~/.local/bin, Downloads), an update would take the player's other files
// with it.
inline constexpr const char* kInstallMarker = ".quarvelin-installation";

struct FeedSettings {
  std::string current_version;
  // Bound on each feed request; downloads are bounded by the client's
  // stall limit and by the package size.
  std::chrono::milliseconds check_timeout{30'000};
  // A feed's answer is a few hundred bytes; one longer than this is refused.
  std::uint64_t max_feed_bytes = 1 << 20;
  std::uint64_t max_package_bytes = 1ull << 30;
  core::HttpSettings http;
  std::string target;
  std::string arch = "x86_64";
};

using Unpacker =
    std::function<std::expected<void, std::string>(const std::filesystem::path& archive, const std::filesystem::path& dest)>;

// An updater that replaces a program folder.
struct PackageSettings : FeedSettings {
  // The program's folder, and the file that must be in the package for it
  // to count as this program.
  std::filesystem::path install_dir;
  std::string executable_name;
  // Unpacks a package below a folder, keeping every name inside it.
  Unpacker unpack;
  // Named in the refusal when the folder is not an installation.
  std::string download_page;
};

// Puts a verified package in place of the running program.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual std::expected<void, std::string> install(const std::string& bytes) = 0;
  virtual std::expected<void, std::string> restore_previous() = 0;
  virtual void discard_previous() = 0;
};

using InstallerFactory = std::function<std::unique_ptr<Installer>()>;

// The installer gets only bytes whose signature was checked just before.
std::unique_ptr<SelfUpdaterBuilder> make_builder(SelfUpdaterDefaults defaults, FeedSettings settings,
                                                 InstallerFactory installer);

// The key of a feed's "platforms" object: "linux-x86_64", "windows-x86_64".
std::string platform_key(std::string_view target, std::string_view arch);

// --- pieces of an install ---

// "<pid>-<8 hex>", the tail of every name an install leaves behind.
std::string unique_suffix();

// A leftover's name after its prefix: "<kind>-<pid>-<8 hex>[.ext]", kind
// "old" (the previous program) or "update" (the package and its unpacked
// copy); `archive_ext` marks the package.
struct Leftover {
  bool parked = false;
  bool archive = false;
  long pid = 0;
};
std::optional<Leftover> leftover_of(std::string_view file, std::string_view prefix, std::string_view archive_ext);

bool exists_here(const std::filesystem::path& p);
// Removes a path whatever it holds; failures only leave clutter behind.
void remove_quietly(const std::filesystem::path& p);

// The folder of an unpacked package that holds the program: the package's
// top, or its single folder when it packs the folder itself.
std::optional<std::filesystem::path> program_root(const std::filesystem::path& unpacked,
                                                  const std::string& executable_name);

// The refusal when the folder lacks the marker.
std::string not_an_installation(const std::filesystem::path& dir, std::string_view download_page);

struct StagePlan {
  std::filesystem::path archive;  // where the package's bytes are written
  std::filesystem::path staging;  // where they are unpacked
  std::string executable_name;
  Unpacker unpack;
  // Whether the unpacked program could run here; a program swapped in that
  // cannot would leave no launcher at all.
  std::function<bool(const std::filesystem::path&)> runnable;
};

// Unpacks the package and readies it for the swap: the program root, the
// marker added, every file flushed. Returns the program root.
std::expected<std::filesystem::path, std::string> stage_package(const StagePlan& plan, const std::string& bytes);

}  // namespace platform::package_updater
