#include "update/program_files.hpp"

#include "core/logger.hpp"
#include "platform/linux/paths.hpp"
#include "platform/linux/self_updater_linux.hpp"
#include "platform/user_dirs.hpp"
#include "provision/archive.hpp"
#include "update/app_wiring.hpp"
#include "update/update_state.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

// The player's own folders, where no program belongs: home and every user
// folder as user-dirs.dirs names it (a localized Desktop is still the
// Desktop), with the English names too, which a change of language leaves on
// the disk.
std::vector<fs::path> own_folders() {
  auto dirs = platform::read_user_dirs(platform::user_dirs_env_from_process());
  if (!dirs) return {};
  std::vector<fs::path> out{dirs->home};
  for (const auto& named : platform::kUserDirNames) {
    out.push_back(dirs->of(named.dir));
    out.push_back(dirs->home / named.default_name);
  }
  return out;
}

}  // namespace

fs::path running_executable() { return platform::gtk::executable_path().value_or(fs::path("/proc/self/exe")); }

std::function<std::unique_ptr<platform::SelfUpdaterBuilder>()> updater_factory(platform::SelfUpdaterDefaults defaults,
                                                                                std::string current_version,
                                                                                const fs::path& exe) {
  platform::linux_updater::Settings settings;
  settings.current_version = std::move(current_version);
  settings.install_dir = exe.parent_path();
  settings.executable_name = exe.filename().string();
  settings.download_page = kDownloadPage;
  settings.user_folders = own_folders();
  settings.unpack = [](const fs::path& archive, const fs::path& dest) {
    return provision::extract_java_archive(archive, dest, "tar.gz");
  };
  return [defaults = std::move(defaults), settings] { return platform::linux_updater::make_builder(defaults, settings); };
}

platform::Relauncher relauncher(const fs::path& exe) {
  return [exe] { return platform::linux_updater::exec_program(exe, platform::linux_updater::current_process_args()); };
}

std::vector<TidyNote> tidy_after_update(const fs::path& exe, bool /*replaced*/) {
  std::vector<TidyNote> notes;
  auto tidied = platform::linux_updater::tidy_installation(exe.parent_path(), exe.filename().string());
  if (tidied.restored) {
    // Which copy went back: the previous program, or the new one when only it was whole.
    const bool previous = tidied.restored->filename().string().find(".old-") != std::string::npos;
    notes.push_back({true, std::string("an interrupted update left no program folder; ") +
                               (previous ? "the previous program is back" : "the new version was put in place") +
                               " (from " + tidied.restored->string() + ")"});
  }
  if (tidied.removed > 0)
    notes.push_back({false, "removed " + std::to_string(tidied.removed) + " leftovers of earlier updates"});
  return notes;
}

// exec keeps the process: nothing ran before this start.
bool wait_for_replaced_program() { return false; }

}  // namespace update
