/*
 * Parses a ZIP archive from its end. find_end_record finds the end record, and the ZIP64 record
 * when its locator is present. ZipArchive::read then walks the central directory, filling each
 * ZipEntry, taking saturated fields from the ZIP64 extra and checking each local header, and
 * check_apart finally rejects entries whose bytes overlap. The archive keeps the descriptor only
 * after every check passes. open_entry builds a ZipEntryReader over one entry's compressed range;
 * its read() counts bytes and updates a CRC-32 as they come, and fails at end of stream if either
 * differs from the directory.
 */
#include "provision/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/os_file.hpp"

namespace provision {
namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
// Fixed record sizes before their variable name, extra and comment parts; a 16-bit comment length
// caps the comment at 65535, so the end record lies within the last 22 + 65535 bytes.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 65535;

// Little-endian decoding; the caller must have 2, 4 or 8 readable bytes at p.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

// Code points for bytes 0x80 to 0xFF, indexed by byte minus 0x80; every value fits in 16 bits, so
// cp437_to_utf8 never needs more than three UTF-8 bytes.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Directory size, position and count from the end record, overwritten by the ZIP64 record when one
// is found.
struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t cd_size = 0;
  std::uint64_t cd_offset = 0;
  std::uint64_t cd_end = 0;  // where the directory should end: the first end record
};

std::expected<EndRecord, std::string> find_end_record(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize) return std::unexpected("not a zip archive (too short)");
  // At most 65557 bytes are read; a 100-byte file is read whole.
  std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxComment));
  std::vector<std::uint8_t> tail(tail_len);
  std::uint64_t tail_start = file_size - tail_len;
  if (auto r = pread_exact(fd, tail_start, tail.data(), tail_len); !r) return std::unexpected(r.error());

  std::optional<std::size_t> at;
  // Scans backwards from the last offset where a whole record fits, so the record nearest the end
  // wins; a match whose recorded comment would run past the end of the file is skipped.
  for (std::size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (u32(&tail[i]) == kEndSig && i + kEndSize + u16(&tail[i + 20]) <= tail_len) {
      at = i;
      break;
    }
  }
  if (!at) return std::unexpected("not a zip archive (end of central directory not found)");
  const std::uint8_t* e = &tail[*at];
  std::uint64_t end_pos = tail_start + *at;
  std::uint16_t disk = u16(e + 4), cd_disk = u16(e + 6);
  EndRecord rec;
  std::uint64_t disk_entries = u16(e + 8);
  rec.entries = u16(e + 10);
  rec.cd_size = u32(e + 12);
  rec.cd_offset = u32(e + 16);
  // Without ZIP64 the directory must end exactly where the end record starts.
  rec.cd_end = end_pos;
  std::uint32_t disk64 = disk, cd_disk64 = cd_disk;

  // A ZIP64 locator occupies the 20 bytes right before the end record; when present its record
  // replaces the 16- and 32-bit values read above.
  if (end_pos >= kEnd64LocatorSize) {
    std::uint8_t loc[kEnd64LocatorSize];
    if (auto r = pread_exact(fd, end_pos - kEnd64LocatorSize, loc, sizeof loc); !r)
      return std::unexpected(r.error());
    if (u32(loc) == kEnd64LocatorSig) {
      // Byte 16 of the locator is the disk count; counts above one are refused.
      if (u32(loc + 16) > 1) return std::unexpected("multi-disk archives are not supported");
      // The locator's offset is wrong when bytes were put in front of the
      // archive; the record then sits right before the locator.
      std::uint8_t rec64[kEnd64Size];
      std::uint64_t candidates[2] = {u64(loc + 8), end_pos - kEnd64LocatorSize - kEnd64Size};
      bool found = false;
      for (std::uint64_t pos : candidates) {
        // Each candidate must leave room for the whole 56-byte record before the locator; the
        // first test keeps the subtraction from wrapping when end_pos is below 76.
        if (end_pos < kEnd64LocatorSize + kEnd64Size || pos > end_pos - kEnd64LocatorSize - kEnd64Size)
          continue;
        // A failed read or wrong signature just moves on to the next candidate.
        if (!pread_exact(fd, pos, rec64, sizeof rec64) || u32(rec64) != kEnd64Sig) continue;
        disk64 = u32(rec64 + 16);
        cd_disk64 = u32(rec64 + 20);
        disk_entries = u64(rec64 + 24);
        rec.entries = u64(rec64 + 32);
        rec.cd_size = u64(rec64 + 40);
        rec.cd_offset = u64(rec64 + 48);
        // With ZIP64 the directory must end where the ZIP64 record starts.
        rec.cd_end = pos;
        found = true;
        break;
      }
      if (!found) return std::unexpected("ZIP64 end of central directory record not found");
    }
  }
  // A nonzero disk number or a per-disk count that differs from the total marks a split archive.
  if (disk64 != 0 || cd_disk64 != 0 || disk_entries != rec.entries)
    return std::unexpected("multi-disk archives are not supported");
  if (rec.cd_size > rec.cd_end) return std::unexpected("invalid central directory size");
  // Each directory record takes at least 46 bytes, so a 460-byte directory holds at most 10
  // entries; a larger count is refused before anything is reserved.
  if (rec.entries > rec.cd_size / kCentralSize) return std::unexpected("invalid central directory entry count");
  return rec;
}

// Replaces the 32-bit fields that are saturated with their ZIP64 values.
std::expected<void, std::string> apply_zip64_extra(ZipEntry& e, const std::uint8_t* extra,
                                                   std::size_t len, bool need_usize, bool need_csize,
                                                   bool need_offset) {
  // The extra data is a run of 4-byte id/size headers each followed by size bytes; a block running
  // past len ends the walk, and only the first 0x0001 block is used.
  std::size_t pos = 0;
  while (pos + 4 <= len) {
    std::uint16_t id = u16(extra + pos);
    std::uint16_t size = u16(extra + pos + 2);
    if (pos + 4 + size > len) break;
    if (id == 0x0001) {
      const std::uint8_t* f = extra + pos + 4;
      std::size_t left = size;
      // The ZIP64 block holds only the saturated fields, 8 bytes each, in the fixed order
      // uncompressed size, compressed size, header offset; with just the offset saturated, its
      // value is the block's first 8 bytes.
      auto take = [&](std::uint64_t& field) -> bool {
        if (left < 8) return false;
        field = u64(f);
        f += 8;
        left -= 8;
        return true;
      };
      if ((need_usize && !take(e.uncompressed_size)) || (need_csize && !take(e.compressed_size)) ||
          (need_offset && !take(e.local_header_offset)))
        return std::unexpected("invalid ZIP64 extra field");
      return {};
    }
    pos += 4 + size;
  }
  // A saturated field with no ZIP64 block fails; when nothing is saturated a missing block is
  // fine.
  if (need_usize || need_csize || need_offset) return std::unexpected("missing ZIP64 extra field");
  return {};
}

// Reads the entry's local header: it must name the entry exactly as the
// directory does, and its data must end before the directory starts.
std::expected<void, std::string> read_local_header(int fd, ZipEntry& e, std::string_view central_name,
                                                   std::uint64_t cd_start) {
  // Written as a subtraction so no sum can wrap: the header must start at or before cd_start and
  // leave 30 bytes before it.
  if (e.local_header_offset > cd_start || cd_start - e.local_header_offset < kLocalSize)
    return std::unexpected("local header lies outside the archive's data");
  std::uint8_t h[kLocalSize];
  if (auto r = pread_exact(fd, e.local_header_offset, h, sizeof h); !r) return std::unexpected(r.error());
  if (u32(h) != kLocalSig) return std::unexpected("invalid local file header");
  const std::size_t name_len = u16(h + 26), extra_len = u16(h + 28);
  std::string local_name(name_len, '\0');
  // Raw bytes are compared against the directory's undecoded name; the length test comes first, so
  // nothing is read when lengths differ.
  if (name_len != central_name.size() ||
      !pread_exact(fd, e.local_header_offset + kLocalSize, local_name.data(), name_len) ||
      local_name != central_name)
    return std::unexpected("local header names a different file than the central directory");
  // Kept apart from the directory's flags; check_openable refuses the entry when either says
  // encrypted.
  e.local_encrypted = (u16(h + 6) & 1) != 0;
  // The local extra can differ in length from the central one, so only the local header fixes the
  // data start: a header at 100 with an 8-byte name and 4-byte extra puts data at 142.
  e.data_offset = e.local_header_offset + kLocalSize + name_len + extra_len;
  if (e.data_offset > cd_start || cd_start - e.data_offset < e.compressed_size)
    return std::unexpected("entry data runs into the central directory");
  return {};
}

// No two entries may share a byte of local header or data.
std::expected<void, std::string> check_apart(const std::vector<ZipEntry>& entries) {
  // Sorting by header offset lets each entry be compared only with its predecessor: any overlap
  // makes some neighbour start inside the one before it. Two records naming the same header always
  // fail, since data ends at least 30 bytes past its header.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].local_header_offset < entries[b].local_header_offset;
  });
  for (std::size_t k = 1; k < order.size(); ++k) {
    const ZipEntry& before = entries[order[k - 1]];
    if (entries[order[k]].local_header_offset < before.data_offset + before.compressed_size) {
      // Indices are reported as directory positions, smaller first.
      return std::unexpected(fmt::format("entries {} and {} overlap", std::min(order[k - 1], order[k]),
                                         std::max(order[k - 1], order[k])));
    }
  }
  return {};
}

}  // namespace

// Bytes below 0x80 copy through; others are mapped through the table, then U+00E9 encodes as C3 A9
// and U+2500 as E2 94 80.
std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  // Only a lower bound; the output can reach three times the input.
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
      continue;
    }
    char16_t c = kCp437High[b - 0x80];
    if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<unsigned> ZipEntry::unix_permissions() const {
  // The high byte of version_made_by names the host system; for the two accepted hosts the high 16
  // bits of external_attributes hold a Unix mode.
  unsigned host = version_made_by >> 8;
  if (host != 3 && host != 19) return std::nullopt;  // Unix, macOS
  unsigned mode = external_attributes >> 16;
  // Type 0 (none recorded) or 0100000 (regular file) passes; 0120777, a symbolic link, yields
  // nullopt while 0100775 yields 0755.
  unsigned type = mode & 0170000;
  // Links and other special entries become plain files; their bits mean nothing then.
  if (type != 0 && type != 0100000) return std::nullopt;
  // Nobody but the owner may change the runtime, whatever the archive says.
  mode &= 0755;
  // A mode such as 0100022 masks to 0 and counts as none recorded.
  if (mode == 0) return std::nullopt;
  return mode;
}

std::expected<ZipArchive, std::string> ZipArchive::read(UniqueFd file) {
  core::os::Status st;
  if (core::os::fd_status(file.get(), st) != 0) return std::unexpected(errno_text(errno));
  ZipArchive zip;
  zip.file_size_ = st.size;
  auto end = find_end_record(file.get(), zip.file_size_);
  if (!end) return std::unexpected(end.error());

  // Bytes put in front of the archive (a self-extractor stub) shift every
  // offset; the distance between where the directory ends and where the end
  // record sits tells by how much.
  std::uint64_t cd_offset = end->cd_offset;
  std::uint64_t shift = 0;
  // Checked before any shift is computed, so the subtraction below cannot wrap.
  if (end->cd_offset + end->cd_size > end->cd_end) return std::unexpected("invalid central directory offset");
  if (end->entries > 0) {
    std::uint8_t sig[4];
    // The recorded offset is tried first; the shift is used only when no central signature is
    // found there. Recorded offset 5000, size 200 and an end record at 6200 give a shift of 1000
    // and a directory read from 6000.
    bool at_recorded = pread_exact(file.get(), cd_offset, sig, 4) && u32(sig) == kCentralSig;
    if (!at_recorded) {
      shift = end->cd_end - (end->cd_offset + end->cd_size);
      cd_offset += shift;
    }
  }

  // The directory is read in sequence through one buffered range of exactly cd_size bytes; a
  // record running past it fails as truncated.
  FileRangeSource cd(file.get(), cd_offset, end->cd_size, kZipBufferSize);
  // A large recorded count reserves at most 65536 entries up front; the vector grows past that as
  // records are read.
  zip.entries_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(end->entries, 1u << 16)));
  std::vector<std::uint8_t> var;
  for (std::uint64_t i = 0; i < end->entries; ++i) {
    std::uint8_t h[kCentralSize];
    if (auto r = cd.read_exact(h, sizeof h); !r)
      return std::unexpected(fmt::format("truncated central directory at entry {}", i));
    if (u32(h) != kCentralSig) return std::unexpected(fmt::format("invalid central directory entry {}", i));
    ZipEntry e;
    e.version_made_by = u16(h + 4);
    e.flags = u16(h + 8);
    e.method = u16(h + 10);
    e.crc32 = u32(h + 16);
    e.compressed_size = u32(h + 20);
    e.uncompressed_size = u32(h + 24);
    std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
    std::uint16_t disk_start = u16(h + 34);
    e.external_attributes = u32(h + 38);
    e.local_header_offset = u32(h + 42);
    // One buffer, reused for every record, holds name, extra and comment back to back.
    var.resize(name_len + extra_len + comment_len);
    if (auto r = cd.read_exact(var.data(), var.size()); !r)
      return std::unexpected(fmt::format("truncated central directory at entry {}", i));
    std::string_view raw(reinterpret_cast<const char*>(var.data()), name_len);
    // Flag bit 11 marks the name as UTF-8; otherwise it is converted from CP437.
    e.name = (e.flags & 0x0800) ? std::string(raw) : cp437_to_utf8(raw);
    if (auto r = apply_zip64_extra(e, var.data() + name_len, extra_len, e.uncompressed_size == 0xFFFFFFFF,
                                   e.compressed_size == 0xFFFFFFFF, e.local_header_offset == 0xFFFFFFFF);
        !r)
      return std::unexpected(fmt::format("{} in entry {}", r.error(), i));
    // 0xFFFF is accepted along with 0.
    if (disk_start != 0 && disk_start != 0xFFFF) return std::unexpected("multi-disk archives are not supported");
    // The shift is applied after the ZIP64 values are in place, so a 64-bit offset is shifted too.
    e.local_header_offset += shift;
    // The raw name and the shifted directory start are passed, the latter bounding every header
    // and data range.
    if (auto local = read_local_header(file.get(), e, raw, cd_offset); !local)
      return std::unexpected(fmt::format("entry {}: {}", i, local.error()));
    zip.entries_.push_back(std::move(e));
  }
  if (auto apart = check_apart(zip.entries_); !apart) return std::unexpected(apart.error());
  // The descriptor moves into the archive only once every entry and the overlap check have passed.
  zip.file_ = std::move(file);
  return zip;
}

std::expected<void, std::string> ZipArchive::check_openable(std::size_t index) const {
  if (index >= entries_.size()) return std::unexpected("no such entry");
  const ZipEntry& e = entries_[index];
  if (e.encrypted()) return std::unexpected("Password required to decrypt file");
  // The method check comes before the local encryption bit, so an entry failing both reports the
  // method.
  if (!zip_method_supported(e.method)) return std::unexpected("Compression method not supported");

  if (e.local_encrypted) return std::unexpected("Password required to decrypt file");
  return {};
}

std::expected<std::unique_ptr<ZipEntryReader>, std::string> ZipArchive::open_entry(std::size_t index) const {
  if (auto ok = check_openable(index); !ok) return std::unexpected(ok.error());
  const ZipEntry& e = entries_[index];
  // Each reader gets its own source over exactly compressed_size bytes from data_offset, and
  // expects uncompressed_size bytes with the directory's CRC.
  auto reader = std::make_unique<ZipEntryReader>(
      std::make_unique<FileRangeSource>(file_.get(), e.data_offset, e.compressed_size, kZipBufferSize),
      e.uncompressed_size, e.crc32);
  // start must succeed before any read, as read dereferences the decoder it sets.
  if (auto r = reader->start(e); !r) return std::unexpected(r.error());
  return reader;
}

ZipEntryReader::ZipEntryReader(std::unique_ptr<FileRangeSource> source, std::uint64_t expected_size,
                               std::uint32_t expected_crc)
    : source_(std::move(source)), expected_size_(expected_size), expected_crc_(expected_crc) {}

std::expected<void, std::string> ZipEntryReader::start(const ZipEntry& e) {
  // Flag bit 1 is passed through to the decoder factory.
  auto d = make_entry_decoder(e.method, *source_, e.uncompressed_size, (e.flags & 2) != 0);
  if (!d) return std::unexpected(d.error());
  decoder_ = std::move(*d);
  return {};
}

std::expected<std::size_t, std::string> ZipEntryReader::read(std::uint8_t* out, std::size_t n) {
  // A request for 0 bytes returns 0 without reaching the decoder or the end checks; after the end
  // every call returns 0.
  if (done_ || n == 0) return 0;
  auto got = decoder_->read(out, n);
  if (!got) return std::unexpected(got.error());
  // A 0 from the decoder is end of stream, and only then are size and CRC compared, so a mismatch
  // shows up only to a caller that reads until 0.
  if (*got == 0) {
    done_ = true;
    if (produced_ != expected_size_)
      return std::unexpected(fmt::format("entry is {} bytes, but the directory records {}", produced_, expected_size_));
    if (crc_ != expected_crc_)
      return std::unexpected(
          fmt::format("checksum mismatch (CRC-32 {:08x}, expected {:08x})", crc_, expected_crc_));
    return 0;
  }
  // Stop a stream that runs past its recorded size before it fills the disk.
  if (*got > expected_size_ - produced_)
    return std::unexpected(fmt::format("entry is larger than the {} bytes the directory records", expected_size_));
  // Counted only after the size check, so produced_ never exceeds expected_size_ and that
  // subtraction cannot wrap: expected 10, produced 8 and 3 more bytes fails because 3 > 2.
  produced_ += *got;
  // zlib's crc32 continues the running value, starting from 0, over just the bytes returned.
  crc_ = static_cast<std::uint32_t>(::crc32(crc_, out, static_cast<uInt>(*got)));
  return *got;
}

}  // namespace provision
