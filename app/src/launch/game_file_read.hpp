// Reads of files the game and its mods write. Their size is theirs to
// choose (a log caught in an error loop grows by gigabytes), so every read
// takes a cap and only what is needed is read: the start, or the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace launch {

// What the kiosk files can hold that is worth anything; more is cut off.
inline constexpr std::size_t kKioskFileReadBytes = 64 * 1024;

struct FileSlice {
  std::string bytes;
  // The slice starts at the file's first byte / ends at its last byte.
  bool at_start = false;
  bool at_end = false;
  // The file's size when it was opened.
  std::uint64_t file_size = 0;
};

// At most `max_bytes` from the start of the file; none when it is missing,
// unreadable or not a regular file (a pipe under a log's name would block).
std::optional<FileSlice> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

// At most `max_bytes` from the end of the file; none as above.
std::optional<FileSlice> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace launch
