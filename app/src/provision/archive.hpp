// Unpacking of a downloaded Java runtime archive into its destination folder.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"

namespace provision {

// How a ZIP archive is unpacked; the tar.gz kind reads one stream and takes
// none of these.
struct ExtractOptions {
  // Threads that decode entries side by side; 0 picks one per processor.
  unsigned workers = 0;
  // Ends the unpack early ("extraction cancelled"). Every file it had begun
  // is removed again, down to the last unbroken run of finished entries.
  const core::CancelFlag* cancel = nullptr;
  // After each entry is done: entries done, entries in the archive. Called
  // from the decoding threads, one call at a time; it must not block.
  std::function<void(std::size_t, std::size_t)> progress;
};

// Unpacks `archive` below `dest`. `kind` is the manifest's archive type and
// must be exactly "zip" or "tar.gz". The archive's own folder layout is kept;
// entries whose names would leave `dest` are passed over. Blocks until done.
// On failure what was unpacked before the failing entry stays in place: for
// a ZIP archive, exactly the entries before it in directory order.
std::expected<void, std::string> extract_java_archive(const std::filesystem::path& archive,
                                                      const std::filesystem::path& dest, std::string_view kind,
                                                      const ExtractOptions& options = {});

}  // namespace provision
