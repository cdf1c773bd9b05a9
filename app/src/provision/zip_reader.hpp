// A ZIP reader driven by the central directory: entries come in directory
// order, sizes and CRCs come from the directory (so data descriptors need no
// scanning), ZIP64 is understood, and every entry's CRC-32 is checked as it
// is read.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provision/archive_io.hpp"
#include "provision/zip_decoders.hpp"

namespace provision {

inline constexpr std::size_t kZipBufferSize = 8192;

struct ZipEntry {
  std::string name;  // UTF-8 (names without the UTF-8 flag are read as CP437)
  std::uint16_t version_made_by = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;
  // Where the entry's data starts, past its local header; set by ZipArchive::read.
  std::uint64_t data_offset = 0;
  bool local_encrypted = false;

  bool encrypted() const { return (flags & 1) != 0; }
  // Permission bits of a regular file recorded by a Unix or macOS zip tool,
  // without write access for group and others; nullopt when there are none.
  std::optional<unsigned> unix_permissions() const;
};

// Decompressed bytes of one entry. The last read() (the one returning 0)
// fails when the size or the CRC-32 does not match the directory.
class ZipEntryReader {
 public:
  ZipEntryReader(std::unique_ptr<FileRangeSource> source, std::uint64_t expected_size,
                 std::uint32_t expected_crc);
  std::expected<void, std::string> start(const ZipEntry& e);
  std::expected<std::size_t, std::string> read(std::uint8_t* out, std::size_t n);

 private:
  std::unique_ptr<FileRangeSource> source_;
  std::unique_ptr<EntryDecoder> decoder_;
  std::uint64_t expected_size_;
  std::uint32_t expected_crc_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool done_ = false;
};

class ZipArchive {
 public:
  // Reads the central directory of an open archive file and checks every
  // entry's local header against it: the same name, and local header plus
  // data on bytes of their own before the directory. Records that share or
  // overlap bytes would unpack one stored file many times over.
  static std::expected<ZipArchive, std::string> read(UniqueFd file);

  std::size_t size() const { return entries_.size(); }
  std::uint64_t file_size() const { return file_size_; }
  const ZipEntry& entry(std::size_t index) const { return entries_.at(index); }

  // Fails with "Password required to decrypt file" for encrypted entries and
  // "Compression method not supported" for methods outside the known set.
  // Safe to call from several threads at once.
  std::expected<std::unique_ptr<ZipEntryReader>, std::string> open_entry(std::size_t index) const;
  // The checks of open_entry that need no reading: encryption and method.
  std::expected<void, std::string> check_openable(std::size_t index) const;

 private:
  UniqueFd file_;
  std::uint64_t file_size_ = 0;
  std::vector<ZipEntry> entries_;
};

// CP437 bytes to UTF-8 (ASCII passes through).
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace provision
