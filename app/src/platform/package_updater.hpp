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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "platform/self_updater.hpp"

namespace platform::package_updater {

// The file that marks a folder as the launcher's own installation and lists
// the files the launcher put there. An update touches only those: the
// player may keep anything else in the same folder. Without the marker
// (a build folder, ~/.local/bin) nothing is replaced at all.
inline constexpr const char* kInstallMarker = ".quarvelin-installation";

// --- the marker ---

// The marker's JSON: {"format": 1, "version": "0.4.0",
//   "files": [{"path": "config/launcher.config.json", "size": 812}, ...]}
// Paths are relative to the folder, "/"-separated, sorted; the marker
// itself is not listed. The package command and the update both write it
// through marker_text, and read it through parse_marker.
inline constexpr int kMarkerFormat = 1;
// A list longer than this is not one the package command made.
inline constexpr std::uint64_t kMaxMarkerBytes = 1 << 20;

struct OwnedFile {
  std::string path;
  std::uint64_t size = 0;
  bool operator==(const OwnedFile&) const = default;
};

struct InstallMarker {
  // 0: an older marker without a list (the program and its known files).
  int format = 0;
  std::string version;
  std::vector<OwnedFile> files;
  bool listed() const { return format > 0; }
};

// The launcher's files in a folder whose marker has no list: the program,
// its configuration, the two tunnel programs, the WebView2 loader and the
// icons (with ".exe" where the program has it).
std::vector<std::string> known_files(std::string_view executable_name);

std::string marker_text(const InstallMarker& marker);
// Empty or non-JSON text is an older marker; a JSON object must be a list
// whose every path stays inside the folder.
std::expected<InstallMarker, std::string> parse_marker(std::string_view text);
std::expected<InstallMarker, std::string> read_marker(const std::filesystem::path& dir);
// Every file below root (links as files) except the marker, with sizes.
std::expected<InstallMarker, std::string> list_folder(const std::filesystem::path& root, std::string version);
// list_folder written as root's marker, replacing one already there.
std::expected<InstallMarker, std::string> write_marker_for(const std::filesystem::path& root, std::string version);

// What the launcher owns in an installed folder, read before anything of it
// is touched.
struct Ownership {
  InstallMarker marker;
  std::string executable_name;
  // The owned relative paths, given the new package's list: the marker's
  // list, or for an older marker the known files and whatever the new
  // package brings (the earlier installs put the whole package there).
  std::set<std::string> paths(const InstallMarker& incoming) const;
};

// The refusals before an install: no marker; a marker in one of the
// player's own folders (`user_folders`: home, Desktop, Downloads, Documents)
// or at a drive's root; a marker that cannot be read or names a path
// outside the folder or through a link.
std::expected<Ownership, std::string> read_ownership(const std::filesystem::path& dir,
                                                     const std::string& executable_name,
                                                     const std::vector<std::filesystem::path>& user_folders,
                                                     std::string_view download_page);

// A file the new package brings whose name a file of the player's already
// takes; the refusal, or none.
std::optional<std::string> name_taken(const std::filesystem::path& dir, const std::set<std::string>& owned,
                                      const InstallMarker& incoming);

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
  // The player's own folders, where an installation is refused.
  std::vector<std::filesystem::path> user_folders;
};

// Puts a verified package in place of the running program.
class Installer {
 public:
  virtual ~Installer() = default;
  // `version` is what the feed offered for the package, a file that
  // download_file named; the install leaves it where it is.
  virtual std::expected<void, std::string> install(const std::filesystem::path& package,
                                                   std::string_view version) = 0;
  // A fresh name for a package being downloaded, beside the program where
  // the install unpacks it and where the next start clears it if left.
  virtual std::filesystem::path download_file() const = 0;
  virtual std::expected<void, std::string> restore_previous() = 0;
  virtual void discard_previous() = 0;
};

using InstallerFactory = std::function<std::unique_ptr<Installer>()>;

// The installer gets only packages whose signature was checked just before.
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

// The folder of an unpacked package that holds the program file: the
// package's top, or its single folder when it packs the folder itself (on
// Linux that folder has the program's name; a folder is never the program).
std::optional<std::filesystem::path> program_root(const std::filesystem::path& unpacked,
                                                  const std::string& executable_name);

// The refusal when the folder lacks the marker.
std::string not_an_installation(const std::filesystem::path& dir, std::string_view download_page);

struct StagePlan {
  std::filesystem::path archive;  // the downloaded package
  std::filesystem::path staging;  // where they are unpacked
  std::string executable_name;
  Unpacker unpack;
  // The version the feed offered; a package whose list names another is refused.
  std::string offered_version;
  // Whether the unpacked program could run here; a program swapped in that
  // cannot would leave no launcher at all.
  std::function<bool(const std::filesystem::path&)> runnable;
};

// Unpacks the package and readies it for the swap: the program root, its
// marker listing every file it holds, every file flushed. Returns the
// program root.
std::expected<std::filesystem::path, std::string> stage_package(const StagePlan& plan);

}  // namespace platform::package_updater
