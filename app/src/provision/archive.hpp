// Unpacking of a downloaded Java runtime archive into its destination folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace provision {

// Unpacks `archive` below `dest`. `kind` is the manifest's archive type and
// must be exactly "zip" or "tar.gz". The archive's own folder layout is kept;
// entries whose names would leave `dest` are passed over. Blocks until done;
// on failure whatever was already unpacked stays in place.
std::expected<void, std::string> extract_java_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& dest, std::string_view kind);

}  // namespace provision
