#include "provision/archive.hpp"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "provision/archive_destination.hpp"
#include "provision/archive_io.hpp"
#include "provision/archive_paths.hpp"
#include "provision/gzip_source.hpp"
#include "provision/tar_extract.hpp"
#include "provision/zip_reader.hpp"

namespace provision {
namespace {

namespace fs = std::filesystem;

// Shown as a plain path, without the quotes fmt puts around std::filesystem::path.
std::string shown(const fs::path& p) { return p.string(); }

std::expected<void, std::string> extract_zip(UniqueFd file, const fs::path& archive, const fs::path& dest) {
  auto zip = ZipArchive::read(std::move(file));
  if (!zip) return std::unexpected(fmt::format("failed to read zip {}: {}", shown(archive), zip.error()));

  ArchiveDestination out(dest);
  std::vector<std::uint8_t> buf(kZipBufferSize);
  for (std::size_t i = 0; i < zip->size(); ++i) {
    const ZipEntry& entry = zip->entry(i);
    auto reader = zip->open_entry(i);
    if (!reader) return std::unexpected(fmt::format("failed to read zip entry {}: {}", i, reader.error()));

    auto steps = zip_entry_steps(entry.name);
    if (!steps) continue;
    fs::path out_path = out.display(*steps);

    if (zip_entry_is_folder(entry.name)) {
      if (auto dir = out.folder(*steps, true); !dir)
        return std::unexpected(fmt::format("failed to create {}: {}", shown(out_path), dir.error()));
      continue;
    }
    // A file name that resolves to the destination itself ("a/..") names nothing.
    if (steps->empty()) continue;

    std::vector<std::string> parent_steps(steps->begin(), steps->end() - 1);
    auto dir = out.folder(parent_steps, true);
    if (!dir)
      return std::unexpected(fmt::format("failed to create {}: {}", shown(out.display(parent_steps)), dir.error()));
    auto fd = out.create_file(*dir, steps->back(), 0666);
    if (!fd) return std::unexpected(fmt::format("failed to create {}: {}", shown(out_path), fd.error()));

    for (;;) {
      auto got = (*reader)->read(buf.data(), buf.size());
      if (!got) return std::unexpected(fmt::format("failed to write {}: {}", shown(out_path), got.error()));
      if (*got == 0) break;
      if (auto w = write_all(fd->get(), buf.data(), *got); !w)
        return std::unexpected(fmt::format("failed to write {}: {}", shown(out_path), w.error()));
    }
    // The Java launcher and its helpers must stay executable.
    if (auto perms = entry.unix_permissions(); perms && ::fchmod(fd->get(), *perms) != 0)
      return std::unexpected(fmt::format("failed to write {}: {}", shown(out_path), errno_text(errno)));
    if (auto c = fd->close(); !c)
      return std::unexpected(fmt::format("failed to write {}: {}", shown(out_path), c.error()));
  }
  return {};
}

std::expected<void, std::string> extract_tar_gz(UniqueFd file, const fs::path& dest) {
  GzipSource gz(file.get());
  ArchiveDestination out(dest);
  if (auto r = unpack_tar(gz, out); !r)
    return std::unexpected(fmt::format("failed to extract tar.gz into {}: {}", shown(dest), r.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> extract_java_archive(const fs::path& archive, const fs::path& dest,
                                                      std::string_view kind) {
  if (kind != "zip" && kind != "tar.gz")
    return std::unexpected(fmt::format("unsupported Java archive type in runtime manifest: {}", kind));
  auto file = open_for_reading(archive);
  if (!file) return std::unexpected(fmt::format("failed to open {}: {}", shown(archive), file.error()));
  if (kind == "zip") return extract_zip(std::move(*file), archive, dest);
  return extract_tar_gz(std::move(*file), dest);
}

}  // namespace provision
