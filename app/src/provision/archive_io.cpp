/*
 * File helpers for unpacking. UniqueFd owns one descriptor and closes it on destruction or
 * reassignment; release() hands it over and close() reports a failed close. Reads go by offset
 * through read_at, so they take no file position from the descriptor, and opening and reading
 * retry on EINTR. FileRangeSource serves a fixed byte range of a file through its own buffer,
 * which it refills only once it has been used up.
 */
#include "provision/archive_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/files.hpp"
#include "core/os_file.hpp"

namespace provision {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The self-move check keeps the descriptor from being closed and then kept.
  if (this != &o) {
    if (fd_ >= 0) core::os::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) core::os::close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::expected<void, std::string> UniqueFd::close() {
  // Released before closing, so the object is empty afterwards and a second close() succeeds
  // without touching any descriptor.
  int fd = release();
  if (fd < 0) return {};
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (core::os::close(fd) != 0 && errno != EINTR) return std::unexpected(errno_text(errno));
  return {};
}

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

std::expected<UniqueFd, std::string> open_for_reading(const std::filesystem::path& path) {
  int fd;
  do {
    fd = core::os::open_read(path);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_text(errno));
  return UniqueFd(fd);
}

std::expected<void, std::string> pread_exact(int fd, std::uint64_t offset, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = core::os::read_at(fd, p, n, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // A zero-byte read means the file ends before offset plus n; short reads advance pointer and
    // offset and loop.
    if (got == 0) return std::unexpected("unexpected end of file");
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

std::expected<void, std::string> write_all(int fd, const void* buf, std::size_t n) {
  return core::write_fully(fd, std::string_view(static_cast<const char*>(buf), n));
}

FileRangeSource::FileRangeSource(int fd, std::uint64_t offset, std::uint64_t length,
                                 std::size_t buffer_size)
    : fd_(fd), offset_(offset), left_(length), buf_(buffer_size) {}

std::expected<std::size_t, std::string> FileRangeSource::read(std::uint8_t* buf, std::size_t n) {
  if (pos_ == end_) {
    // Zero is returned without reading when the range is used up or no bytes are asked for.
    if (left_ == 0 || n == 0) return 0;
    // Never asks for more than remains of the range: with 10 bytes left and a larger buffer, want
    // is 10.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size()));
    for (;;) {
      ssize_t got = core::os::read_at(fd_, buf_.data(), want, offset_);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      if (got == 0) return std::unexpected("unexpected end of file");
      pos_ = 0;
      end_ = static_cast<std::size_t>(got);
      offset_ += static_cast<std::uint64_t>(got);
      left_ -= static_cast<std::uint64_t>(got);
      break;
    }
  }
  // A call returns at most what the buffer still holds, so it may give fewer than n bytes.
  std::size_t take = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

std::expected<void, std::string> FileRangeSource::read_exact(std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    auto got = read(buf, n);
    if (!got) return std::unexpected(got.error());
    // read() returns zero only at the end of the range, so the range was shorter than the n bytes
    // asked for.
    if (*got == 0) return std::unexpected("unexpected end of data");
    buf += *got;
    n -= *got;
  }
  return {};
}

}  // namespace provision
