// File helpers for the launcher's own files and for paths that come from
// outside (backend answers, metadata, archives).
//
// Bytes travel in std::string. Error texts name the file and the operating
// system's reason, e.g. "failed to read /x/y: Permission denied".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>

namespace core {

// A failed read or write. Callers that fall back to a default when a file is absent
// must check missing(): an unreadable file is not an absent one, and
// replacing it would lose what it holds.
struct FileError {
  std::error_code code;
  std::string message;

  bool missing() const { return code == std::errc::no_such_file_or_directory; }
};

// The whole file.
std::expected<std::string, FileError> read_file(const std::filesystem::path& path);

// Streams the file in chunks of up to `chunk_size` bytes; the callback sees
// each chunk once, in order.
std::expected<void, FileError> read_file_chunks(const std::filesystem::path& path,
                                                const std::function<void(std::string_view)>& on_chunk,
                                                std::size_t chunk_size = 64 * 1024);

// Replaces the file's content in one step: the bytes go to a temporary file
// in the same folder, are flushed to disk, and the temporary file is renamed
// over the destination. Readers see the old or the new content, never a
// mix. A replaced file keeps its permission bits. On failure the temporary
// file is removed and the destination is untouched. The folder must exist.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes);

// Creates the folder and any missing parents; an existing folder is fine,
// an existing file of that name is an error.
std::expected<void, std::string> ensure_dir(const std::filesystem::path& path);

// Joins a relative path taken from outside input onto base, refusing
// anything that could name a file outside base, on this system or on
// Windows: an empty path, a leading "/", a backslash, a ":" (drive letters,
// alternate streams), NUL or another control character, text that is not
// valid UTF-8, and any component made only of dots ("." and ".." included).
// On Windows also a component ending in a dot or space (Windows would drop
// it and name another file) and a device name such as "CON" or "nul.txt".
// Repeated and trailing "/" are allowed and collapse. The error text quotes
// the input with control bytes escaped and says why it was refused.
std::expected<std::filesystem::path, std::string> safe_join(const std::filesystem::path& base,
                                                            std::string_view relative);

// Writes all of bytes to fd, going on after short and interrupted writes.
// The error is the system's reason alone.
std::expected<void, std::string> write_fully(int fd, std::string_view bytes);

// A file opened for writing (created or truncated, close-on-exec); the
// descriptor is closed on every path. Errors are the system's reason alone.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() { (void)close(); }

  std::expected<void, std::string> create(const std::filesystem::path& path);
  // Writes everything, retrying short and interrupted writes.
  std::expected<void, std::string> write(std::string_view bytes);
  // To disk before a rename, so a crash cannot leave a final name on missing content.
  std::expected<void, std::string> flush();
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

// Deletes a file, ignoring any failure: for temporary files that are
// worthless once their step failed.
void remove_quietly(const std::filesystem::path& path);
// The same for a path whatever it holds, a folder with all inside it included.
void remove_tree_quietly(const std::filesystem::path& path);

// write_file_atomic with the failure as a value: the system's code beside the
// text "failed to write <path>: <reason>", so a caller can word it its own way.
std::expected<void, FileError> replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

// Writes bytes to a new file (replacing one of that name) and flushes it to
// disk, for a caller that moves it into place itself. A file it could not
// finish is removed. The error text is "failed to write <path>: <reason>".
std::expected<void, FileError> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Creates a file under a name nothing has yet (a file or link that has it is
// never replaced or followed), writes the bytes and closes it; a file it could
// not finish is removed. Not flushed to disk: for files handed to the user, not
// the launcher's own state. A taken name fails with code file_exists. The error
// text is "failed to write <path>: <reason>".
std::expected<void, FileError> create_new_file(const std::filesystem::path& path, std::string_view bytes);

// Makes files already written durable, with their folder entries: one flush
// of each file system that holds them on Linux, each file and folder
// elsewhere. The error text is "failed flushing <path>: <reason>".
std::expected<void, std::string> flush_files_to_disk(const std::vector<std::filesystem::path>& files);

}  // namespace core
