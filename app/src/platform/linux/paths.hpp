// Per-user folders on a freedesktop system, and facts about the running executable.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::gtk {

// $XDG_DATA_HOME/<app_id>, else ~/.local/share/<app_id>; nothing when neither
// variable gives an absolute folder.
std::optional<std::filesystem::path> app_data_dir(const std::string& app_id);

// Base folders for the log, in the order they are tried: $APPDATA,
// $XDG_STATE_HOME (else ~/.local/state), $XDG_RUNTIME_DIR. Never a shared
// temporary folder: another user could plant a link there.
std::vector<std::filesystem::path> log_base_dirs();

// Per-user folder for the instance lock and socket: $XDG_RUNTIME_DIR/<app_id>,
// else the application data folder's "run" sub-folder.
std::optional<std::filesystem::path> runtime_dir(const std::string& app_id);

// $XDG_CONFIG_HOME, else ~/.config.
std::optional<std::filesystem::path> config_home();

std::optional<std::filesystem::path> executable_path();

}  // namespace platform::gtk
