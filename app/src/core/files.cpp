/*
 * File helpers over the os layer: whole or chunked reads, replacing a file through a temporary
 * copy and a rename, writing new files, checking outside relative paths before joining them, and
 * flushing to disk. Failures carry the system error code together with a text naming the path. The
 * Fd wrapper closes descriptors on every early return, and the write paths remove a file they
 * could not finish.
 */
#include "core/files.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "core/random.hpp"
#include "core/utf8.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace core {
namespace {

// errno values, from this system or mapped from a Windows error.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes on scope exit unless released.
class Fd {
 public:
  // Takes ownership of the descriptor; a negative value means there is nothing to close.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) os::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close error (a failed close can mean lost writes).
  bool close() {
    // fd_ is cleared before closing, so the destructor never closes the number a second time, even
    // after a failed close.
    int fd = fd_;
    fd_ = -1;
    return os::close(fd) == 0;
  }

 private:
  int fd_;
};

// Texts read "failed to read <path>: <system message>"; write_error follows the same form.
FileError read_error(const fs::path& path, std::error_code code) {
  return {code, fmt::format("failed to read {}: {}", path_utf8(path), code.message())};
}

FileError write_error(const fs::path& path, std::error_code code) {
  return {code, fmt::format("failed to write {}: {}", path_utf8(path), code.message())};
}

// A write may accept fewer bytes than asked, so the loop advances past what was taken; EINTR is
// retried, and on any other failure errno is left for the caller.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = os::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens for reading; a folder is refused here rather than on the first read.
std::expected<int, FileError> open_for_reading(const fs::path& path, std::uint64_t* size) {
  int fd = os::open_read(path);
  if (fd < 0) return std::unexpected(read_error(path, last_error()));
  os::Status st;
  bool is_dir = false;
  // is_dir is set inside the condition, so a folder reports is_a_directory while a failed status
  // query reports errno.
  if (os::fd_status(fd, st) != 0 || (is_dir = st.kind == os::Status::Kind::directory)) {
    std::error_code code = is_dir ? std::make_error_code(std::errc::is_a_directory) : last_error();
    os::close(fd);
    return std::unexpected(read_error(path, code));
  }
  // Only a regular file reports a size; pipes and devices give 0, which read_file uses solely as a
  // capacity hint.
  if (size) *size = st.kind == os::Status::Kind::regular ? st.size : 0;
  return fd;
}

std::string temp_name_for(const fs::path& path) {
  // Keep the name recognisable but leave room below the 255-byte name limit.
  std::string name = path_utf8(path.filename());
  // Long names are replaced so the suffix still fits under the name limit: "a.txt" with process
  // 4321 and random 0x2a becomes "a.txt.4321-0000002a.tmp".
  if (name.size() > 200) name = "file";
  return fmt::format("{}.{}-{:08x}.tmp", name, os::process_id(), random_u32());
}

// Shows outside input in an error text without letting it break the line.
std::string quote_input(std::string_view text) {
  // When the text is not valid UTF-8, every byte from 0x80 up is escaped too; control bytes always
  // are, so a tab shows as \x09.
  bool valid = utf8::is_valid(text);
  std::string out = "\"";
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || (!valid && b >= 0x80)) out += fmt::format("\\x{:02x}", b);
    else out += c;
  }
  out += '"';
  return out;
}

#ifdef _WIN32
// CON, NUL, COM1 and the like open a device in any folder, with any
// extension ("nul.txt") and trailing spaces ("nul ").
bool is_device_name(std::string_view part) {
  // The stem ends at the first dot and loses trailing spaces, so "nul .txt" and "NUL" both match.
  std::string_view stem = part.substr(0, part.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (ascii_iequals(stem, name)) return true;
  if (stem.size() == 4 && (ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT")))
    return stem[3] >= '0' && stem[3] <= '9';
  // COM and LPT with a superscript 1, 2 or 3.
  if (stem.size() == 5 && (ascii_iequals(stem.substr(0, 3), "COM") || ascii_iequals(stem.substr(0, 3), "LPT"))) {
    std::string_view digit = stem.substr(3);
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
  }
  return false;
}
#endif

}  // namespace

std::expected<std::string, FileError> read_file(const fs::path& path) {
  std::uint64_t size = 0;
  auto opened = open_for_reading(path, &size);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  std::string out;
  if (size > 0) out.reserve(static_cast<std::size_t>(size));
  char buf[64 * 1024];
  // Reads until read returns 0 rather than stopping at the reported size, since the file may
  // change while it is read.
  for (;;) {
    ssize_t n = os::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(path, last_error()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, FileError> read_file_chunks(const fs::path& path,
                                                const std::function<void(std::string_view)>& on_chunk,
                                                std::size_t chunk_size) {
  auto opened = open_for_reading(path, nullptr);
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  // A zero chunk size becomes a one-byte buffer, since a zero-length read would return 0 and end
  // the loop as if at end of file.
  std::string buf(chunk_size == 0 ? 1 : chunk_size, '\0');
  for (;;) {
    ssize_t n = os::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(path, last_error()));
    }
    if (n == 0) return {};
    // The view points into the reused buffer, so it is valid only during the callback.
    on_chunk(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (auto written = replace_file_contents(path, bytes); !written) return std::unexpected(written.error().message);
  return {};
}

std::expected<void, std::string> ensure_dir(const fs::path& path) {
  auto fail = [&](std::error_code code) {
    return std::unexpected(fmt::format("failed to create {}: {}", path_utf8(path), code.message()));
  };
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(ec);
  // Also catches a path that already exists as something other than a folder; an error from that
  // check is reported, otherwise not_a_directory.
  if (!fs::is_directory(path, ec)) return fail(ec ? ec : std::make_error_code(std::errc::not_a_directory));
  return {};
}

std::expected<fs::path, std::string> safe_join(const fs::path& base, std::string_view relative) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("unsafe path {}: {}", quote_input(relative), why));
  };
  // All checks run on the whole text before anything is joined, so a refused path never yields a
  // partial result.
  if (relative.empty()) return refuse("empty");
  if (!utf8::is_valid(relative)) return refuse("not valid UTF-8");
  for (char c : relative) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return refuse("control character");
    if (c == '\\') return refuse("backslash");
    // Refused on every system, which blocks drive letters and alternate data streams even when the
    // text is built on one system and used on another.
    if (c == ':') return refuse("drive letter or stream name");
  }
  if (relative.front() == '/') return refuse("absolute path");

  fs::path out = base;
  std::size_t start = 0;
  // Runs while start <= size, so the last part after the final slash is also visited; empty parts
  // from "a//b/" are skipped, giving base/a/b.
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    // A part made only of dots: "..", "." and also "..." are refused.
    if (part.find_first_not_of('.') == std::string_view::npos) {
      if (part == "..") return refuse("parent folder step");
      if (part == ".") return refuse("current folder step");
      return refuse("name made only of dots");
    }
#ifdef _WIN32
    // Windows drops a trailing dot or space, so "a." would write "a".
    if (part.back() == '.' || part.back() == ' ') return refuse("trailing dot or space");
    if (is_device_name(part)) return refuse("device name");
#endif
    // Outside input is UTF-8 whatever the system's narrow encoding is.
    out /= utf8_path(part);
  }
  return out;
}

namespace {
std::string system_reason(int err) { return std::error_code(err, std::generic_category()).message(); }
}  // namespace

std::expected<void, std::string> OutputFile::create(const std::filesystem::path& path) {
  (void)close();
  fd_ = os::open_write(path, 0644);
  if (fd_ < 0) return std::unexpected(system_reason(errno));
  return {};
}

std::expected<void, std::string> write_fully(int fd, std::string_view bytes) {
  if (!write_all(fd, bytes)) return std::unexpected(system_reason(errno));
  return {};
}

std::expected<void, std::string> OutputFile::write(std::string_view bytes) { return write_fully(fd_, bytes); }

std::expected<void, std::string> OutputFile::flush() {
  if (os::flush_to_disk(fd_) != 0) return std::unexpected(system_reason(errno));
  return {};
}

std::expected<void, std::string> OutputFile::close() {
  // Closing twice is harmless; fd_ is reset before the result is reported, so a failed close is
  // not retried.
  if (fd_ < 0) return {};
  int rc = os::close(fd_);
  fd_ = -1;
  if (rc != 0) return std::unexpected(system_reason(errno));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Writes a temporary file in the same folder, then renames it over the target, so readers see
// either the old or the new contents. Steps: copy the old mode, write, flush, close, rename, flush
// the folder; any failure before the rename removes the temporary file.
std::expected<void, FileError> replace_file_contents(const fs::path& path, std::string_view bytes) {
  auto fail = [&](std::error_code code) { return std::unexpected(write_error(path, code)); };
  if (!path.has_filename()) return fail(std::make_error_code(std::errc::is_a_directory));

  fs::path dir = path.parent_path();
  // A bare file name lives in the current folder.
  if (dir.empty()) dir = ".";

  // A replaced file keeps its permissions (it may be private to the user).
  os::Status old;
  bool replacing = os::status(path, old) == 0 && old.kind == os::Status::Kind::regular;

  fs::path temp;
  int raw = -1;
  // Up to five random names are tried, and only a name already taken (EEXIST) leads to another
  // try; any other error ends at once.
  for (int attempt = 0; attempt < 5 && raw < 0; ++attempt) {
    temp = dir / utf8_path(temp_name_for(path));
    // A replacement starts private (0600) and only then gets the old file's mode from set_mode.
    raw = os::create_new(temp, replacing ? 0600 : 0666);
    if (raw < 0 && errno != EEXIST) return fail(last_error());
  }
  if (raw < 0) return fail(std::make_error_code(std::errc::file_exists));
  Fd fd(raw);

  auto fail_and_remove = [&](std::error_code code) {
    os::remove_file(temp);
    return fail(code);
  };
  if (replacing && os::set_mode(fd.get(), old.mode) != 0) return fail_and_remove(last_error());
  if (!write_all(fd.get(), bytes)) return fail_and_remove(last_error());
  if (os::flush_to_disk(fd.get()) != 0) return fail_and_remove(last_error());
  // Closing is checked before the rename, because a failed close can mean lost writes.
  if (!fd.close()) return fail_and_remove(last_error());
  if (os::rename_over(temp, path) != 0) return fail_and_remove(last_error());
  // Its failure is ignored: the new contents are already in place.
  os::flush_folder(dir);  // durability of the rename only
  return {};
}

namespace {

enum class Flush { no, yes };

// Fills a file just opened for writing and closes it; one it could not finish is removed.
std::expected<void, FileError> fill_new_file(int raw, const fs::path& path, std::string_view bytes, Flush flush) {
  Fd fd(raw);
  auto fail_and_remove = [&](std::error_code code) {
    os::remove_file(path);
    return std::unexpected(write_error(path, code));
  };
  if (!write_all(fd.get(), bytes)) return fail_and_remove(last_error());
  if (flush == Flush::yes && os::flush_to_disk(fd.get()) != 0) return fail_and_remove(last_error());
  if (!fd.close()) return fail_and_remove(last_error());
  return {};
}

}  // namespace

// Flushes to disk before closing; create_new_file below skips that flush.
std::expected<void, FileError> write_new_file(const fs::path& path, std::string_view bytes) {
  int raw = os::open_write(path, 0644);
  if (raw < 0) return std::unexpected(write_error(path, last_error()));
  return fill_new_file(raw, path, bytes, Flush::yes);
}

std::expected<void, FileError> create_new_file(const fs::path& path, std::string_view bytes) {
  int raw = -1;
  do {
    // create_new fails with EEXIST when the name is taken, as the retry in replace_file_contents
    // relies on; only EINTR is retried here.
    raw = os::create_new(path, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(write_error(path, last_error()));
  return fill_new_file(raw, path, bytes, Flush::no);
}

std::expected<void, std::string> flush_files_to_disk(const std::vector<fs::path>& files) {
  std::set<fs::path> folders;
  // A set, so each folder is handled once however many files share it.
  for (const auto& f : files) folders.insert(f.has_parent_path() ? f.parent_path() : fs::path("."));
#ifdef __linux__
  // syncfs writes out a whole file system, data and folder entries alike, in
  // one pass; the kernel orders the writes better than thousands of fsyncs.
  std::vector<dev_t> synced;
  for (const auto& folder : folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      return std::unexpected(fmt::format("failed flushing {}: {}", path_utf8(folder), std::error_code(errno, std::generic_category()).message()));
    }
    // One syncfs per file system: folders on a device already synced are skipped.
    if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("failed flushing {}: {}", path_utf8(folder), std::error_code(errno, std::generic_category()).message()));
    int rc = ::syncfs(fd);
    // errno is saved before close, which may change it.
    int err = errno;
    os::close(fd);
    if (rc != 0) return std::unexpected(fmt::format("failed flushing {}: {}", path_utf8(folder), std::error_code(err, std::generic_category()).message()));
    synced.push_back(st.st_dev);
  }
#else
  for (const auto& f : files) {
    if (os::flush_file(f) != 0) {
      return std::unexpected(fmt::format("failed flushing {}: {}", path_utf8(f), std::error_code(errno, std::generic_category()).message()));
    }
  }
  // Folder flush failures are ignored here, while a failed file flush ends the call.
  for (const auto& folder : folders) os::flush_folder(folder);
#endif
  return {};
}

}  // namespace core
