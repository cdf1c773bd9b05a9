// The launcher's persistent install id: a random version-4 UUID kept in
// "install-id" in the application data folder, made on first need.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace shell {

inline constexpr const char* kInstallIdFile = "install-id";

// Reads the stored id (36 bytes after trimming white space), or makes,
// stores and returns a fresh one (core::new_uuid_v4). Without a folder the
// fresh id is not stored; when storing fails it is returned all the same.
// Never fails. Calls are serialised in the process, so first callers agree
// on one id.
std::string load_install_id(const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace shell
