#include "provision/archive.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "provision/archive_destination.hpp"
#include "provision/archive_io.hpp"
#include "provision/gzip_source.hpp"
#include "provision/tar_extract.hpp"
#include "provision/zip_extract.hpp"
#include "provision/zip_reader.hpp"

namespace provision {
namespace {

namespace fs = std::filesystem;

// Shown as a plain path, without the quotes fmt puts around std::filesystem::path.
std::string shown(const fs::path& p) { return core::path_utf8(p); }

// The manifest pins the archive by its digest, so this only guards against a
// bad backend: whatever it serves, unpacking must not fill the player's disk.
// A Java runtime unpacks to a few times its archive.
constexpr std::uint64_t kUnpackRatio = 32;
constexpr std::uint64_t kUnpackFloor = std::uint64_t{64} << 20;

std::uint64_t unpack_limit(std::uint64_t archive_size) {
  if (archive_size > (UINT64_MAX - kUnpackFloor) / kUnpackRatio) return UINT64_MAX;
  return std::max(kUnpackFloor, archive_size * kUnpackRatio);
}

std::uint64_t size_of(const UniqueFd& file) {
  core::os::Status st;
  return core::os::fd_status(file.get(), st) == 0 ? st.size : 0;
}

std::expected<void, std::string> extract_zip(UniqueFd file, const fs::path& archive, const fs::path& dest,
                                             const ExtractOptions& options) {
  auto zip = ZipArchive::read(std::move(file));
  if (!zip) return std::unexpected(fmt::format("failed to read zip {}: {}", shown(archive), zip.error()));
  // The reader holds every entry to its recorded size, so the directory's
  // sizes are what would be written.
  const std::uint64_t limit = unpack_limit(zip->file_size());
  std::uint64_t unpacked = 0;
  for (std::size_t i = 0; i < zip->size(); ++i) {
    const std::uint64_t size = zip->entry(i).uncompressed_size;
    unpacked = size > UINT64_MAX - unpacked ? UINT64_MAX : unpacked + size;
  }
  if (unpacked > limit) {
    return std::unexpected(fmt::format("failed to read zip {}: its entries unpack to {} bytes, more than the {} "
                                       "allowed for an archive of {} bytes",
                                       shown(archive), unpacked, limit, zip->file_size()));
  }

  return extract_zip_entries(*zip, dest, options);
}

std::expected<void, std::string> extract_tar_gz(UniqueFd file, const fs::path& dest) {
  GzipSource gz(file.get());
  ArchiveDestination out(dest);
  out.set_byte_limit(unpack_limit(size_of(file)));
  if (auto r = unpack_tar(gz, out); !r)
    return std::unexpected(fmt::format("failed to extract tar.gz into {}: {}", shown(dest), r.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> extract_java_archive(const fs::path& archive, const fs::path& dest,
                                                      std::string_view kind, const ExtractOptions& options) {
  if (kind != "zip" && kind != "tar.gz")
    return std::unexpected(fmt::format("unsupported Java archive type in runtime manifest: {}", kind));
  auto file = open_for_reading(archive);
  if (!file) return std::unexpected(fmt::format("failed to open {}: {}", shown(archive), file.error()));
  if (kind == "zip") return extract_zip(std::move(*file), archive, dest, options);
  return extract_tar_gz(std::move(*file), dest);
}

}  // namespace provision
