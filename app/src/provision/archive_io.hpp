// Small building blocks shared by the archive readers: an owned file
// descriptor and pull-style byte sources that never hold more than one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace provision {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the close error, which can carry a late write failure.
  std::expected<void, std::string> close();

 private:
  int fd_ = -1;
};

// Readable text for an errno value.
std::string errno_text(int err);

// Opens a file read-only with close-on-exec.
std::expected<UniqueFd, std::string> open_for_reading(const std::filesystem::path& path);

// Reads exactly n bytes at offset; a short file is an error.
std::expected<void, std::string> pread_exact(int fd, std::uint64_t offset, void* buf, std::size_t n);

// Writes all n bytes, retrying interrupted and partial writes.
std::expected<void, std::string> write_all(int fd, const void* buf, std::size_t n);

// A stream of compressed bytes. read() returns 0 only at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, std::string> read(std::uint8_t* buf, std::size_t n) = 0;
};

// Reads [offset, offset + length) of a file through one buffer, so many small
// reads cost few system calls.
class FileRangeSource final : public ByteSource {
 public:
  FileRangeSource(int fd, std::uint64_t offset, std::uint64_t length, std::size_t buffer_size);
  std::expected<std::size_t, std::string> read(std::uint8_t* buf, std::size_t n) override;
  // Fills exactly n bytes or fails with "unexpected end of data".
  std::expected<void, std::string> read_exact(std::uint8_t* buf, std::size_t n);
  std::uint64_t remaining() const { return left_ + (end_ - pos_); }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace provision
