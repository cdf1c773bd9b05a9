// The scratch folder an extractor target unpacks into, and the checks after
// each unpack: nothing appeared beside the archive and the destination, the
// archive itself is untouched, and the bytes written stay within the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace fuzz {

class Scratch {
 public:
  // A folder of this process's own, on a memory file system when there is one.
  explicit Scratch(std::string_view name);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& archive() const { return archive_; }
  const std::filesystem::path& dest() const { return dest_; }

  // Writes the archive and removes whatever the last unpack left.
  void reset(const std::uint8_t* data, std::size_t size);
  // Aborts when the unpack wrote outside the destination or more than `cap` bytes.
  void check(std::uint64_t cap) const;

 private:
  std::filesystem::path top_, jail_, archive_, dest_;
  std::uintmax_t archive_size_ = 0;
};

// What the launcher allows a Java runtime archive of this size to unpack to.
std::uint64_t unpack_cap(std::uint64_t archive_size);

}  // namespace fuzz
