/*
 * Recreates the entries of a tar stream under an ArchiveDestination, reading it in 512-byte blocks
 * through TarStream. Unpacker::run checks each header's checksum and passes it to entry, which
 * stores GNU long-name, long-link and pax records in members. Those stored values feed the next
 * real entry's name, link, size and time, and are then cleared. That entry is then made as a
 * folder, file, symbolic link or hard link, or its data is skipped. Folder modes and times are
 * gathered as folders appear and applied only after the last entry.
 */
#include "provision/tar_extract.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "provision/archive_paths.hpp"
#include "provision/gzip_source.hpp"

namespace provision {
namespace {

namespace fs = std::filesystem;

// The tar unit: every header is one block and every entry's data is padded up to a whole number of
// blocks.
constexpr std::size_t kBlock = 512;
// Long names and pax records are small; a bigger one is a broken archive.
constexpr std::uint64_t kMaxMetadata = 1u << 20;

using Block = std::array<std::uint8_t, kBlock>;

// Pulls exact amounts from the stream. A clean end before the first byte of
// a header is the end of the archive; anywhere else it is truncation.
class TarStream {
 public:
  // Holds only a reference, so the source must outlive the stream.
  explicit TarStream(ByteSource& in) : in_(in) {}

  // Loops because a source read may return fewer bytes than asked. False comes back only when the
  // source ends before any byte of the block; for example, 200 bytes and then an end is a
  // truncation error.
  std::expected<bool, std::string> read_block(Block& b) {
    std::size_t have = 0;
    while (have < kBlock) {
      auto got = in_.read(b.data() + have, kBlock - have);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) {
        if (have == 0) return false;
        return std::unexpected("unexpected end of tar data");
      }
      have += *got;
    }
    return true;
  }

  // Unlike read_block, any end before n bytes is an error, since entry data and metadata have
  // known lengths.
  std::expected<void, std::string> read_exact(std::uint8_t* buf, std::size_t n) {
    while (n > 0) {
      auto got = in_.read(buf, n);
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected("unexpected end of tar data");
      buf += *got;
      n -= *got;
    }
    return {};
  }

  // Discards through a one-block stack buffer, so skipping a huge entry needs no extra memory; an
  // end inside the skipped range counts as truncation.
  std::expected<void, std::string> skip(std::uint64_t n) {
    std::uint8_t scratch[kBlock];
    while (n > 0) {
      auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch));
      if (auto r = read_exact(scratch, chunk); !r) return r;
      n -= chunk;
    }
    return {};
  }

 private:
  ByteSource& in_;
};

// Bytes up to the next block boundary: size 1000 gives 1000 % 512 = 488, then 512 - 488 = 24. The
// outer modulo makes size 1024 give 0 instead of 512.
std::uint64_t padding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// Stops at the first NUL or after len bytes, so a field filled to its full width without a
// terminator is still read correctly.
std::string field(const Block& h, std::size_t off, std::size_t len) {
  const char* p = reinterpret_cast<const char*>(h.data() + off);
  return std::string(p, strnlen(p, len));
}

// Octal digits (space or NUL padded), or GNU base-256 when the top bit is set.
std::optional<std::uint64_t> number(const Block& h, std::size_t off, std::size_t len) {
  const std::uint8_t* p = h.data() + off;
  // Only a first byte of exactly 0x80 is accepted; other values with the top bit set are negative
  // numbers and are rejected.
  if (p[0] & 0x80) {
    if (p[0] != 0x80) return std::nullopt;  // negative
    std::uint64_t v = 0;
    for (std::size_t i = 1; i < len; ++i) {
      // If any of the top 8 bits is set, the next shift would push them out of 64 bits.
      if (v >> 56) return std::nullopt;
      v = (v << 8) | p[i];
    }
    return v;
  }
  std::size_t i = 0;
  while (i < len && (p[i] == ' ' || p[i] == 0)) ++i;
  std::uint64_t v = 0;
  for (; i < len && p[i] >= '0' && p[i] <= '7'; ++i) {
    // Refuses before the multiply by 8 could overflow 64 bits.
    if (v >> 60) return std::nullopt;
    v = v * 8 + (p[i] - '0');
  }
  // Only padding may follow the digits; any other character makes the whole field invalid, while
  // an all-NUL field reads as 0.
  for (; i < len; ++i) {
    if (p[i] != ' ' && p[i] != 0) return std::nullopt;
  }
  return v;
}

// The stored checksum is compared with the sum of all 512 bytes, counting the eight checksum bytes
// themselves as spaces. A checksum field that does not parse fails the header.
bool checksum_ok(const Block& h) {
  auto want = number(h, 148, 8);
  if (!want) return false;
  std::uint64_t usum = 0;
  std::int64_t ssum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    bool in_field = i >= 148 && i < 156;
    std::uint8_t b = in_field ? ' ' : h[i];
    usum += b;
    ssum += static_cast<std::int8_t>(b);
  }
  // Some old writers summed signed bytes.
  return *want == usum || static_cast<std::int64_t>(*want) == ssum;
}

// Values from an 'x' record, kept until the next real entry uses them and then reset.
struct PaxValues {
  std::optional<std::string> path;
  std::optional<std::string> linkpath;
  std::optional<std::uint64_t> size;
  std::optional<timespec> mtime;
};

// Reads seconds with an optional fraction and returns nullopt for anything else.
std::optional<timespec> parse_pax_time(std::string_view v) {
  bool negative = !v.empty() && v[0] == '-';
  if (negative) v.remove_prefix(1);
  timespec ts{};
  std::size_t i = 0;
  std::int64_t sec = 0;
  // At least one digit is required, so "", "-" and ".5" are rejected.
  if (v.empty() || v[0] < '0' || v[0] > '9') return std::nullopt;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    // Stops before sec * 10 + 9 could pass INT64_MAX.
    if (sec > (INT64_MAX - 9) / 10) return std::nullopt;
    sec = sec * 10 + (v[i] - '0');
  }
  long nsec = 0;
  if (i < v.size() && v[i] == '.') {
    // The first fraction digit is worth 100000000 ns. After nine digits the scale reaches 0, so
    // further digits are accepted but add nothing.
    long scale = 100000000;
    for (++i; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i, scale /= 10) nsec += (v[i] - '0') * scale;
  }
  if (i != v.size()) return std::nullopt;
  // Turns a negative time into a whole second plus a positive fraction: "-1.25" reads as sec 1 and
  // nsec 250000000, becomes sec 2 and nsec 750000000, and gives -2 + 0.75 = -1.25.
  if (negative && nsec > 0) {
    sec += 1;
    nsec = 1000000000 - nsec;
  }
  ts.tv_sec = static_cast<time_t>(negative ? -sec : sec);
  ts.tv_nsec = nsec;
  return ts;
}

// Records "<length> <key>=<value>\n"; unknown keys are ignored.
std::expected<void, std::string> parse_pax(std::string_view data, PaxValues& out) {
  // The length counts the whole record, its own digits and the newline included. For example, "12
  // path=abc\n" has length 12, sp is 2, and rec is the 8 characters "path=abc".
  while (!data.empty()) {
    std::size_t sp = data.find(' ');
    if (sp == std::string_view::npos || sp == 0) return std::unexpected("invalid pax header");
    std::size_t len = 0;
    for (char c : data.substr(0, sp)) {
      // Once len passes the remaining data it can never be valid, so the check also stops the
      // accumulation before it can overflow.
      if (c < '0' || c > '9' || len > data.size()) return std::unexpected("invalid pax header");
      len = len * 10 + static_cast<std::size_t>(c - '0');
    }
    // The record must reach past the length and the space, fit in the data and end in a newline.
    if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') return std::unexpected("invalid pax header");
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    data.remove_prefix(len);
    std::size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return std::unexpected("invalid pax header");
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "linkpath") {
      out.linkpath = std::string(value);
    } else if (key == "size") {
      std::uint64_t v = 0;
      if (value.empty()) return std::unexpected("invalid pax size");
      for (char c : value) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::unexpected("invalid pax size");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      out.size = v;
    } else if (key == "mtime") {
      // A malformed time yields nullopt and clears any earlier pax mtime, so the header's time is
      // used instead.
      out.mtime = parse_pax_time(value);
    } else if (key.starts_with("GNU.sparse.")) {
      return std::unexpected("sparse files are not supported");
    }
  }
  return {};
}

struct FolderTimes {
  fs::path path;
  mode_t mode;
  timespec mtime;
};

class Unpacker {
 public:
  // copy_ is the one buffer reused to copy every file's data.
  Unpacker(ByteSource& in, ArchiveDestination& dest) : in_(in), dest_(dest), copy_(kTarBufferSize) {}

  std::expected<void, std::string> run() {
    // The destination is prepared before any archive data is read; if that fails, nothing is
    // unpacked.
    if (auto r = dest_.prepare(); !r) return std::unexpected(r.error());
    for (;;) {
      Block h;
      auto more = in_.read_block(h);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // The first all-zero block ends the archive; any blocks after it are not read.
      if (std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; })) break;
      if (!checksum_ok(h)) return std::unexpected("invalid tar header checksum");
      if (auto r = entry(h); !r) return r;
    }
    // Folder modes last, so a read-only folder does not block what goes in it;
    // deepest first, so setting a child's time does not touch the parent's after.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      core::os::Status st;
      // A recorded path whose status cannot be read, or that is no longer a directory (a later
      // entry may have replaced it), is left alone.
      if (core::os::link_status(it->path, st) != 0 || st.kind != core::os::Status::Kind::directory) continue;
      // The owner keeps full access so the folder can be cleaned up later.
      if (core::os::set_path_mode(it->path, it->mode | 0700) != 0) return fail_at(core::path_utf8(it->path));
      // A time that cannot be set does not fail the unpack.
      core::os::set_path_mtime(it->path, it->mtime, true);
    }
    return {};
  }

 private:
  // Reads errno, so it must run directly after the failing OS call, before anything else can
  // change errno.
  std::expected<void, std::string> fail_at(const std::string& what) {
    return std::unexpected(fmt::format("{}: {}", what, errno_text(errno)));
  }

  // Reads the whole payload into memory, up to kMaxMetadata (1 MiB), and consumes its padding so
  // the stream sits at the next header.
  std::expected<std::string, std::string> read_metadata(std::uint64_t size) {
    if (size > kMaxMetadata) return std::unexpected("tar metadata entry is too large");
    std::string data(static_cast<std::size_t>(size), '\0');
    if (auto r = in_.read_exact(reinterpret_cast<std::uint8_t*>(data.data()), data.size()); !r)
      return std::unexpected(r.error());
    if (auto r = in_.skip(padding(size)); !r) return std::unexpected(r.error());
    return data;
  }

  std::expected<void, std::string> entry(const Block& h) {
    // The type flag sits at offset 156 and the 12-byte size field at offset 124.
    char type = static_cast<char>(h[156]);
    auto header_size = number(h, 124, 12);
    if (!header_size) return std::unexpected("invalid size in tar header");
    std::uint64_t size = *header_size;

    // Metadata entries create nothing; what they carry waits in members for the next real entry.
    // The data of a 'g' record is read and then dropped.
    if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
      auto data = read_metadata(size);
      if (!data) return std::unexpected(data.error());
      if (type == 'L') {
        // GNU long names are NUL-terminated inside padded data, so only the text before the first
        // NUL is kept.
        long_name_ = data->substr(0, strnlen(data->c_str(), data->size()));
      } else if (type == 'K') {
        long_link_ = data->substr(0, strnlen(data->c_str(), data->size()));
      } else if (type == 'x') {
        if (auto r = parse_pax(*data, pax_); !r) return r;
      }  // global pax records carry nothing this unpack uses
      return {};
    }

    // The pax size replaces the header size, so copying and skipping use the real data length.
    if (pax_.size) size = *pax_.size;
    std::string name;
    // A GNU long name wins over a pax path, which wins over the header's own name field.
    if (long_name_) {
      name = *long_name_;
    } else if (pax_.path) {
      name = *pax_.path;
    } else {
      name = field(h, 0, 100);
      // POSIX ustar keeps a name prefix at 345; GNU's magic uses that space otherwise.
      std::string prefix = std::memcmp(h.data() + 257, "ustar\0", 6) == 0 ? field(h, 345, 155) : "";
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    std::string link = long_link_ ? *long_link_ : pax_.linkpath ? *pax_.linkpath : field(h, 157, 100);
    // A header time that does not parse becomes 0.
    timespec mtime{static_cast<time_t>(number(h, 136, 12).value_or(0)), 0};
    if (pax_.mtime) mtime = *pax_.mtime;
    // Permission bits only, and never writable by group or others.
    auto mode = static_cast<mode_t>(number(h, 100, 8).value_or(0644) & 0755);
    // Cleared here so the stored overrides apply to this entry only.
    long_name_.reset();
    long_link_.reset();
    pax_ = {};

    // Old tars mark folders only by a trailing slash on a file entry.
    if ((type == '0' || type == '\0') && name.ends_with('/')) type = '5';

    auto steps = tar_entry_steps(name);
    // An entry whose name gives no steps is not made, but its data is still skipped so the next
    // header is read from the right place.
    if (!steps || steps->empty()) return skip_data(size);

    switch (type) {
      case '5':
      case 'D': {
        auto dir = dest_.folder(*steps, true);
        if (!dir) return std::unexpected(fmt::format("{}: {}", name, dir.error()));
        // Recorded in archive order so run can apply the mode and time once every entry is in
        // place.
        folders_.push_back({*dir, mode, mtime});
        return skip_data(size);
      }
      case '2':
        return symlink(name, *steps, link, mtime, size);
      case '1':
        return hard_link(name, *steps, link, size);
      case '3':
      case '4':
      case '6':
      case 'V':
        return skip_data(size);  // devices, pipes and labels are not made
      case 'S':
        return std::unexpected(fmt::format("{}: sparse files are not supported", name));
      case 'M':
        return std::unexpected(fmt::format("{}: multi-volume archives are not supported", name));
      default:
        return file(name, *steps, size, mode, mtime);  // '0', '7' and unknown types
    }
  }

  // Skips the data plus its padding, leaving the stream at the next header.
  std::expected<void, std::string> skip_data(std::uint64_t size) { return in_.skip(size + padding(size)); }

  // Creates every step except the last as needed; callers pass non-empty steps, which entry
  // checks.
  std::expected<fs::path, std::string> parent_of(const std::string& name, const std::vector<std::string>& steps) {
    auto dir = dest_.folder(std::span(steps).first(steps.size() - 1), true);
    if (!dir) return std::unexpected(fmt::format("{}: {}", name, dir.error()));
    return dir;
  }

  // Space is reserved with take_bytes before the file is created. The file starts as 0600 and gets
  // its real mode only after writing, so a read-only mode such as 0444 cannot block the writes.
  std::expected<void, std::string> file(const std::string& name, const std::vector<std::string>& steps,
                                        std::uint64_t size, mode_t mode, timespec mtime) {
    auto dir = parent_of(name, steps);
    if (!dir) return std::unexpected(dir.error());
    if (auto room = dest_.take_bytes(size); !room) return std::unexpected(fmt::format("{}: {}", name, room.error()));
    auto fd = dest_.create_file(*dir, steps.back(), 0600);
    if (!fd) return std::unexpected(fmt::format("{}: {}", name, fd.error()));
    std::uint64_t left = size;
    while (left > 0) {
      auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, copy_.size()));
      if (auto r = in_.read_exact(copy_.data(), chunk); !r) return r;
      if (auto w = write_all(fd->get(), copy_.data(), chunk); !w)
        return std::unexpected(fmt::format("{}: {}", name, w.error()));
      left -= chunk;
    }
    if (core::os::set_mode(fd->get(), mode) != 0) return fail_at(name);
    // The time is set after the last write, because writing would change it; a failure here is
    // ignored.
    core::os::set_mtime(fd->get(), mtime);
    if (auto c = fd->close(); !c) return std::unexpected(fmt::format("{}: {}", name, c.error()));
    // The padding is skipped only after the file is closed, leaving the stream at the next header.
    return in_.skip(padding(size));
  }

  std::expected<void, std::string> symlink(const std::string& name, const std::vector<std::string>& steps,
                                           const std::string& target, timespec mtime, std::uint64_t size) {
    // A link with no target is an error, not a skipped entry.
    if (target.empty()) return std::unexpected(fmt::format("{}: symbolic link without a target", name));
    auto dir = parent_of(name, steps);
    if (!dir) return std::unexpected(dir.error());
    if (auto r = dest_.create_symlink(*dir, steps.back(), target); !r)
      return std::unexpected(fmt::format("{}: {}", name, r.error()));
    core::os::set_path_mtime(*dir / core::utf8_path(steps.back()), mtime, false);
    // Link entries normally carry no data, but any size they declare is still skipped to keep the
    // stream aligned.
    return skip_data(size);
  }

  std::expected<void, std::string> hard_link(const std::string& name, const std::vector<std::string>& steps,
                                             const std::string& target, std::uint64_t size) {
    // The target goes through the same name rules as entry names. Its folder is looked up without
    // creating anything, so a link can only point at something already under the destination.
    auto target_steps = tar_entry_steps(target);
    if (!target_steps || target_steps->empty())
      return std::unexpected(fmt::format("{}: hard link target {} is outside the destination", name, target));
    auto target_dir = dest_.folder(std::span(*target_steps).first(target_steps->size() - 1), false);
    if (!target_dir)
      return std::unexpected(fmt::format("{}: hard link target {}: {}", name, target, target_dir.error()));
    auto dir = parent_of(name, steps);
    if (!dir) return std::unexpected(dir.error());
    if (auto r = dest_.create_hard_link(*dir, steps.back(), *target_dir / core::utf8_path(target_steps->back())); !r)
      return std::unexpected(fmt::format("{}: hard link to {}: {}", name, target, r.error()));
    return skip_data(size);
  }

  // Wraps the caller's ByteSource; every read in Unpacker goes through it.
  TarStream in_;
  ArchiveDestination& dest_;
  std::vector<std::uint8_t> copy_;
  std::optional<std::string> long_name_;
  std::optional<std::string> long_link_;
  PaxValues pax_;
  // Filled in archive order; run walks it in reverse.
  std::vector<FolderTimes> folders_;
};

}  // namespace

// A fresh Unpacker for each call, so no pending metadata or folder list carries over between
// archives.
std::expected<void, std::string> unpack_tar(ByteSource& in, ArchiveDestination& dest) {
  return Unpacker(in, dest).run();
}

}  // namespace provision
