/*
 * The Windows side of replacing the running launcher. It builds the self-updater for the program's
 * own folder with zip packages, starts the new program and exits, mends what an interrupted update
 * left, and waits for the replaced process at start. The relauncher gives the new program
 * kStartGrace to stay up before this process exits. A program that cannot load is therefore
 * reported as an error while the old one keeps running. The tidy runs at start and may retry while
 * files moved aside by the replaced process are still locked.
 */
#include "update/program_files.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "platform/windows/paths.hpp"
#include "platform/windows/self_updater_windows.hpp"
#include "platform/windows/tray.hpp"
#include "provision/archive.hpp"
#include "update/app_wiring.hpp"
#include "update/update_state.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {
namespace win = platform::windows_updater;

// How long the new program must stay up before this one gives way to it;
// one that cannot even load ends well within it.
constexpr std::chrono::milliseconds kStartGrace{3000};

// After the replaced program ended, how long its files moved aside may stay
// locked (its sidecars end with it, through its job, but not at the same
// instant) before they are left for a later start.
constexpr std::chrono::milliseconds kReleaseWait{5000};
// The retry interval of the tidy; together with kReleaseWait it allows at most 20 further passes.
constexpr std::chrono::milliseconds kReleaseStep{250};
}  // namespace

// An empty path when the executable cannot be found; tidy_after_update then does nothing.
fs::path running_executable() { return platform::win::executable_path().value_or(fs::path()); }

std::function<std::unique_ptr<platform::SelfUpdaterBuilder>()> updater_factory(platform::SelfUpdaterDefaults defaults,
                                                                                std::string current_version,
                                                                                const fs::path& exe) {
  win::Settings settings;
  settings.current_version = std::move(current_version);
  settings.install_dir = exe.parent_path();
  settings.executable_name = core::path_utf8(exe.filename());
  settings.download_page = kDownloadPage;
  settings.user_folders = platform::win::own_folders();
  settings.unpack = [](const fs::path& archive, const fs::path& dest) {
    return provision::extract_java_archive(archive, dest, "zip");
  };
  return [defaults = std::move(defaults), settings] { return win::make_builder(defaults, settings); };
}

platform::Relauncher relauncher(const fs::path& exe) {
  return [exe]() -> std::expected<void, std::string> {
    auto started = win::start_replacement(exe, win::current_process_args(), ::GetCurrentProcess(), kStartGrace);
    if (!started) return std::unexpected(started.error());
    platform::win::remove_all_icons();
    // _Exit runs no destructors or exit handlers, so all buffered C output streams are flushed
    // first.
    std::fflush(nullptr);
    std::_Exit(0);
  };
}

std::vector<TidyNote> tidy_after_update(const fs::path& exe, bool replaced) {
  std::vector<TidyNote> notes;
  if (exe.empty()) return notes;
  auto tidied = win::tidy_installation(exe.parent_path(), core::path_utf8(exe.filename()));
  // Retries only after a replacement, only while nothing is stuck, and only while some files are
  // still in use, which the replaced process's sidecars may still hold. removed adds up across
  // passes, while in_use takes the latest count.
  for (auto waited = std::chrono::milliseconds{0};
       replaced && tidied.stuck.empty() && tidied.in_use > 0 && waited < kReleaseWait; waited += kReleaseStep) {
    std::this_thread::sleep_for(kReleaseStep);
    const auto again = win::tidy_installation(exe.parent_path(), core::path_utf8(exe.filename()));
    tidied.removed += again.removed;
    tidied.in_use = again.in_use;
  }
  using Mended = win::Tidied::Mended;
  if (!tidied.stuck.empty()) {
    std::string files;
    // Joins the stuck names with commas, for example "a.dll, b.exe".
    for (const auto& f : tidied.stuck) files += (files.empty() ? "" : ", ") + f;
    notes.push_back({true, fmt::format("an interrupted update could not be {}: {} would not move; the next start "
                                       "tries again, or unpack the launcher from {} over its folder",
                                       tidied.mended == Mended::finished ? "finished" : "undone", files,
                                       kDownloadPage)});
  } else if (tidied.mended == Mended::finished) {
    auto marker = platform::package_updater::read_marker(exe.parent_path());
    // Reads the version from the package marker; a missing marker or an empty version becomes "the
    // new version".
    const std::string version = marker && !marker->version.empty() ? marker->version : "the new version";
    notes.push_back({true, fmt::format("an interrupted update was finished; {} is installed", version)});
  } else if (tidied.mended == Mended::undone) {
    notes.push_back({true, "an interrupted update was undone; the previous program is back"});
  }
  if (tidied.removed > 0) notes.push_back({false, fmt::format("removed {} leftovers of earlier updates", tidied.removed)});
  if (tidied.in_use > 0)
    notes.push_back({false, fmt::format("{} files of an earlier update are still in use; they go at a later start",
                                        tidied.in_use)});
  return notes;
}

// Waits at most 30 seconds for the replaced process.
bool wait_for_replaced_program() { return win::wait_for_replaced_process(std::chrono::seconds(30)); }

}  // namespace update
