// Writing the entries of a ZIP archive below a destination, decoding several
// entries at once. The calling thread walks the directory in order: it checks
// each entry, makes its folders and creates its file, so names appear in
// directory order and clash exactly as they would one by one. Decoding
// threads then fill the created files, largest first, each checking its
// entry's CRC-32. The first failure in directory order is the one reported:
// the entries before it stay complete, and what was made for it and for the
// entries after it is removed again, so nothing half-written stays behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "provision/archive.hpp"
#include "provision/zip_reader.hpp"

namespace provision {

std::expected<void, std::string> extract_zip_entries(const ZipArchive& zip, const std::filesystem::path& dest,
                                                     const ExtractOptions& options);

}  // namespace provision
