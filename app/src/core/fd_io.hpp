// The few descriptor-level file operations the logger and the crash note
// need, with one body per system. Descriptors opened here are never inherited
// by child processes.
#pragma once

#include <filesystem>

namespace core::fd_io {

// Opens for appending, creating the file when missing. On Windows other
// processes may still read, write, rename and delete it. -1 on failure.
int open_append(const std::filesystem::path& path);
// Creates or empties a file readable by its owner only. -1 on failure.
int create_private(const std::filesystem::path& path);
// Pushes the written data to the disk.
bool flush_to_disk(int fd);

// Process start-up: writing to a closed pipe or socket becomes an error
// instead of a signal (nothing to do on Windows).
void ignore_broken_pipe();
// Points missing standard descriptors 0..2 at the null device, so that no
// file opened later takes their numbers (nothing to do on Windows).
void fill_standard_descriptors();

}  // namespace core::fd_io
