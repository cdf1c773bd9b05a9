#include "launch/game_file_read.hpp"

#include <algorithm>
#include <cerrno>

#include "core/os_file.hpp"

namespace launch {

namespace {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path)
      // Non-blocking, so a pipe or device cannot hold the open up; only
      // regular files get past the type check below.
      : fd_(core::os::open_read_nonblocking(path)) {}
  ~ReadOnlyFile() {
    if (fd_ >= 0) core::os::close(fd_);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // The size of a regular file; none for anything else.
  std::optional<std::uint64_t> regular_size() const {
    core::os::Status st;
    if (fd_ < 0 || core::os::fd_status(fd_, st) != 0 || st.kind != core::os::Status::Kind::regular) return std::nullopt;
    return st.size;
  }

  // Up to `count` bytes from `offset`; shorter when the file ends first.
  std::optional<std::string> read_at(std::uint64_t offset, std::size_t count) const {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      ssize_t n = core::os::read_at(fd_, out.data() + done, count - done, offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }

 private:
  int fd_;
};

std::optional<FileSlice> read_slice(const std::filesystem::path& path, std::size_t max_bytes, bool from_end) {
  ReadOnlyFile file(path);
  auto size = file.regular_size();
  if (!size) return std::nullopt;
  const std::uint64_t count = std::min<std::uint64_t>(*size, max_bytes);
  const std::uint64_t offset = from_end ? *size - count : 0;
  auto bytes = file.read_at(offset, static_cast<std::size_t>(count));
  if (!bytes) return std::nullopt;
  // The game may still be writing (a leftover child of it); the flags
  // describe the slice as it was read.
  FileSlice slice;
  slice.at_start = offset == 0;
  slice.at_end = offset + bytes->size() >= *size;
  slice.file_size = *size;
  slice.bytes = std::move(*bytes);
  return slice;
}

}  // namespace

std::optional<FileSlice> read_file_head(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_slice(path, max_bytes, false);
}

std::optional<FileSlice> read_file_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_slice(path, max_bytes, true);
}

}  // namespace launch
