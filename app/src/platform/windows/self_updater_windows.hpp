// The self-updater on Windows: the shared feed, download and signature
// check, and a package that is a ZIP of the program's folder. A running
// program cannot be overwritten but can be renamed, so the install moves
// each installed file aside into a folder of its own, then moves the new
// files into their names; a move that fails puts every moved file back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/package_updater.hpp"
#include "platform/self_updater.hpp"

namespace platform::windows_updater {

using package_updater::kInstallMarker;
using package_updater::Unpacker;

// Where the install renames files; tests make a chosen move fail or stop
// the process between the two halves.
struct MoveSeams {
  // Renames `from` to `to`, replacing a file there: 0 or the Windows error.
  std::function<unsigned long(const std::filesystem::path& from, const std::filesystem::path& to)> move;
  // Called after each half of the swap ("aside", "into place").
  std::function<void(std::string_view step)> after_step;
};

// The package is a ZIP of the program's folder.
struct Settings : package_updater::PackageSettings {
  Settings() { target = "windows"; }
  MoveSeams seams;
};

std::unique_ptr<SelfUpdaterBuilder> make_builder(SelfUpdaterDefaults defaults, Settings settings);

// A 64-bit Windows program, by its headers.
bool runnable_program(const std::filesystem::path& exe);

struct Tidied {
  // An install cut off before its end: finished (the new program already
  // stood in the folder) or undone (the previous files put back).
  enum class Mended { nothing, undone, finished };
  Mended mended = Mended::nothing;
  // Files that would not move where the mending needed them ("path (why)");
  // the leftovers stay for the next start then.
  std::vector<std::string> stuck;
  std::size_t removed = 0;
  // Files still in use (the previous program still running): left for the
  // next start, and handed to the system to delete at reboot where it may.
  std::size_t in_use = 0;
};

// Removes what earlier installs left in the program's folder; an install
// (or the put-back of the previous program) that was cut off midway is
// first finished or undone, so the folder holds one whole version, and a
// folder that holds its marker and every file it lists (a package unpacked
// over it) is taken as it stands. Leftovers of another running process
// (one that started before they were made) are left alone, and so is
// `keep` (a package about to go in).
Tidied tidy_installation(const std::filesystem::path& install_dir, const std::string& executable_name,
                         const std::filesystem::path& keep = {});

// --- relaunch ---

// The started program, until this object goes.
class StartedProgram {
 public:
  explicit StartedProgram(void* process) : process_(process) {}
  ~StartedProgram();
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;
  unsigned long pid() const;
  // Its exit code when it has ended within `wait`; none while it runs.
  std::optional<unsigned long> ended_within(std::chrono::milliseconds wait) const;

 private:
  void* process_;
};

// Starts `exe` with `args` (after the program name). The new program is
// handed `replaced` (a process handle) and waits for it to end before it
// takes over as the running launcher; so one that has ended within `grace`
// could not run, and that is a failure.
std::expected<std::unique_ptr<StartedProgram>, std::string> start_replacement(const std::filesystem::path& exe,
                                                                            const std::vector<std::string>& args,
                                                                            void* replaced,
                                                                            std::chrono::milliseconds grace);

// In a program started by start_replacement: waits up to `limit` for the
// program it replaces to end. False when there was none to wait for or it
// still runs.
bool wait_for_replaced_process(std::chrono::milliseconds limit);

// This process's arguments after the program name.
std::vector<std::string> current_process_args();

}  // namespace platform::windows_updater
