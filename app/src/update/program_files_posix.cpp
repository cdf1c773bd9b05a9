#include "update/program_files.hpp"

#include "account/skin_export.hpp"
#include "core/logger.hpp"
#include "platform/linux/paths.hpp"
#include "platform/linux/self_updater_linux.hpp"
#include "provision/archive.hpp"
#include "update/app_wiring.hpp"
#include "update/update_state.hpp"

namespace update {
namespace fs = std::filesystem;

namespace {

// The player's own folders, where no program belongs: home, Desktop,
// Downloads (where xdg-user-dirs puts it) and Documents.
std::vector<fs::path> own_folders() {
  const auto env = account::user_dirs_env_from_process();
  if (!env.home) return {};
  std::vector<fs::path> out{*env.home, *env.home / "Desktop", *env.home / "Documents"};
  if (auto downloads = account::downloads_dir(env)) out.push_back(*downloads);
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

std::vector<TidyNote> tidy_after_update(const fs::path& exe) {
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
void wait_for_replaced_program() {}

}  // namespace update
