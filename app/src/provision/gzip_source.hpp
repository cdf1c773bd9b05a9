// Decompressed bytes of a gzip file, read through one 32 KiB buffer.
// Members written one after another are read as one stream, as gzip does.
#pragma once

#include <zlib.h>

#include <vector>

#include "provision/archive_io.hpp"

namespace provision {

inline constexpr std::size_t kTarBufferSize = 32 * 1024;

class GzipSource final : public ByteSource {
 public:
  explicit GzipSource(int fd);
  ~GzipSource() override;
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  std::expected<std::size_t, std::string> read(std::uint8_t* buf, std::size_t n) override;

 private:
  std::expected<bool, std::string> fill();  // false at end of file

  int fd_;
  std::vector<std::uint8_t> buf_;
  z_stream z_{};
  bool ready_ = false;
  bool in_eof_ = false;
  bool member_open_ = false;  // inside a member whose end has not been seen
  bool member_done_ = false;  // at least one member was read to its end
  bool done_ = false;
};

}  // namespace provision
