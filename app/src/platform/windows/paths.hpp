// The user's folders from the shell's known-folder list.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::win {

// <Roaming AppData>/<app_id>, or none when the shell cannot name the folder.
std::optional<std::filesystem::path> app_data_dir(const std::string& app_id);
// Where the log may go, best first: Roaming AppData, then the temporary folder.
std::vector<std::filesystem::path> log_base_dirs();
// <Local AppData>/<app_id>/run: the single-instance lock and hand-over files.
std::optional<std::filesystem::path> runtime_dir(const std::string& app_id);
// The user's Downloads folder, wherever the user moved it.
std::optional<std::filesystem::path> downloads_dir();
// The player's own folders where no program belongs: the profile, Desktop,
// Downloads and Documents.
std::vector<std::filesystem::path> own_folders();
// The running program, from its module handle.
std::optional<std::filesystem::path> executable_path();
// This process's command line as UTF-8 words, the program's name first.
std::vector<std::string> command_line_args();

}  // namespace platform::win
