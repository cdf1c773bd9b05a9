// The running program as the updater sees it, one body per platform
// (program_files_posix.cpp, program_files_win32.cpp): where it is, how an
// update replaces it and how it starts again.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/self_updater.hpp"

namespace update {

std::filesystem::path running_executable();

// A fresh builder for the updater of this platform.
std::function<std::unique_ptr<platform::SelfUpdaterBuilder>()> updater_factory(
    platform::SelfUpdaterDefaults defaults, std::string current_version, const std::filesystem::path& exe);

// Starts `exe` again with this process's arguments in place of this process;
// returns only on failure, when this process keeps running.
platform::Relauncher relauncher(const std::filesystem::path& exe);

// At the very start of a program that an update started: waits for the
// program it replaces to end, so the two never both claim to be the running
// launcher. Nothing to wait for where the update replaced the process itself.
// True when there was such a program and it has ended.
bool wait_for_replaced_program();

// What a start's tidy did, to be logged once the log is open.
struct TidyNote {
  bool warning = false;
  std::string text;
};

// Mends what an interrupted update left beside the program, so that the
// folder holds one whole version, and clears the rest. The first step of a
// start, before anything reads a file an update may have moved (the
// configuration, the icons); the folder is the program's own. `replaced`:
// this start followed a program that has just ended, whose children may
// still hold files it moved aside for a moment.
std::vector<TidyNote> tidy_after_update(const std::filesystem::path& exe, bool replaced = false);

// The notes in the log, under the updater's target.
void log_tidy_notes(const std::vector<TidyNote>& notes);

}  // namespace update
