// One decoder per ZIP compression method, each pulling compressed bytes from
// a ByteSource and handing out decompressed bytes in caller-sized chunks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "provision/archive_io.hpp"

namespace provision {

enum ZipMethod : std::uint16_t {
  kZipStored = 0,
  kZipDeflate = 8,
  kZipDeflate64 = 9,
  kZipBzip2 = 12,
  kZipLzma = 14,
  kZipZstd = 93,
  kZipXz = 95,
};

class EntryDecoder {
 public:
  virtual ~EntryDecoder() = default;
  // Fills up to n bytes; 0 means the compressed stream has ended.
  virtual std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n) = 0;
};

bool zip_method_supported(std::uint16_t method);

// The decoder for a method. lzma_has_end_marker is general-purpose flag bit 1,
// which says an LZMA stream ends with a marker rather than at the known size.
std::expected<std::unique_ptr<EntryDecoder>, std::string> make_entry_decoder(
    std::uint16_t method, ByteSource& in, std::uint64_t uncompressed_size,
    bool lzma_has_end_marker);

}  // namespace provision
