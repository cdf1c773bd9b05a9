// The destination folder of an unpack, and the only way files get into it.
// Every step below the root is checked on disk: a symbolic link met on the
// way is followed only when it resolves to a folder inside the root, and the
// final name is always created fresh (an old file or link there is removed
// first), so nothing an archive holds can write outside the root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "provision/archive_io.hpp"

namespace provision {

class ArchiveDestination {
 public:
  explicit ArchiveDestination(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  // The path a message names for these steps.
  std::filesystem::path display(const std::vector<std::string>& steps) const;

  // Creates the root (with parents) if needed and pins its real location.
  std::expected<void, std::string> prepare();

  // The real folder the steps lead to, creating missing steps when asked;
  // the folders it made are added to `made` when given.
  std::expected<std::filesystem::path, std::string> folder(std::span<const std::string> steps, bool create,
                                                           std::vector<std::filesystem::path>* made = nullptr);

  // A new, empty file (mode before umask) in place of whatever non-folder was there.
  std::expected<UniqueFd, std::string> create_file(const std::filesystem::path& folder, const std::string& name,
                                                   mode_t mode);
  std::expected<void, std::string> create_symlink(const std::filesystem::path& folder, const std::string& name,
                                                  const std::string& target);
  // A hard link to an existing file that folder() found inside the root.
  std::expected<void, std::string> create_hard_link(const std::filesystem::path& folder, const std::string& name,
                                                    const std::filesystem::path& existing);

  // Counts bytes about to be written against the limit for the whole unpack.
  void set_byte_limit(std::uint64_t limit) { byte_limit_ = limit; }
  std::expected<void, std::string> take_bytes(std::uint64_t n);

 private:
  std::expected<void, std::string> clear_name(const std::filesystem::path& path);
  bool inside(const std::filesystem::path& real) const;

  std::filesystem::path root_;
  std::filesystem::path real_root_;
  bool prepared_ = false;
  std::uint64_t byte_limit_ = UINT64_MAX;
  std::uint64_t bytes_taken_ = 0;
};

}  // namespace provision
