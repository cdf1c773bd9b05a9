/*
 * Turns a gzip file descriptor into decompressed bytes: read feeds zlib's inflate from buf_, which
 * fill refills, until the caller's buffer holds at least one byte. At each member's end the
 * decoder is reset and decoding goes on, and member_open_ and member_done_ decide at end of file
 * whether the data stopped cleanly.
 */
#include "provision/gzip_source.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "core/os_file.hpp"

namespace provision {

GzipSource::GzipSource(int fd) : fd_(fd), buf_(kTarBufferSize) {
  // 16 + MAX_WBITS: gzip wrapper only, so a zlib or raw stream is refused.
  ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
}

GzipSource::~GzipSource() {
  if (ready_) inflateEnd(&z_);
}

std::expected<bool, std::string> GzipSource::fill() {
  if (in_eof_) return false;
  for (;;) {
    ssize_t got = core::os::read(fd_, buf_.data(), buf_.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (got == 0) {
      in_eof_ = true;
      return false;
    }
    z_.next_in = buf_.data();
    z_.avail_in = static_cast<uInt>(got);
    return true;
  }
}

std::expected<std::size_t, std::string> GzipSource::read(std::uint8_t* out, std::size_t n) {
  if (!ready_) return std::unexpected("failed to start the gzip decoder");
  if (done_ || n == 0) return 0;
  z_.next_out = out;
  z_.avail_out = static_cast<uInt>(n);
  // Loops until inflate wrote at least one byte, so 0 comes back only at the end or for n == 0.
  while (z_.avail_out == n) {
    if (z_.avail_in == 0) {
      auto more = fill();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        // An empty file, or one cut off inside a member, is an error rather than a clean end.
        if (member_open_ || !member_done_) return std::unexpected("unexpected end of gzip data");
        done_ = true;
        break;
      }
    }
    member_open_ = true;
    int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Another member may follow; the next byte decides.
      member_open_ = false;
      if (inflateReset(&z_) != Z_OK) return std::unexpected("failed to restart the gzip decoder");
      member_done_ = true;
      continue;
    }
    // Z_BUF_ERROR only means no progress with the input at hand; the loop refills and tries again.
    if (rc != Z_OK && rc != Z_BUF_ERROR)
      return std::unexpected(fmt::format("invalid gzip data: {}", z_.msg ? z_.msg : "corrupt stream"));
  }
  return n - z_.avail_out;
}

}  // namespace provision
