// Saving the skin being edited as a PNG into the user's Downloads folder,
// under a name that never replaces an existing file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/user_dirs.hpp"

namespace account {

// XDG_DOWNLOAD_DIR of user-dirs.dirs (an absolute path or one under $HOME),
// else ~/Downloads.
std::expected<std::filesystem::path, std::string> downloads_dir(const platform::UserDirsEnv& env);

// Writes the decoded picture into `folder` (created when missing) as
// "quarvelin-skin.png", or "quarvelin-skin-N.png" for the first N from 2 that
// names nothing yet. Answers the new file's full path.
std::expected<std::string, std::string> export_skin_png_to(const std::filesystem::path& folder,
                                                           std::string_view image_base64);

// The command body: the Downloads folder of this user.
std::expected<std::string, std::string> export_skin_png(std::string_view image_base64);

}  // namespace account
