// Unpacks a tar stream (ustar, GNU and pax headers) below a destination.
// Names are made relative (leading root and drive parts dropped); entries
// with a ".." step are passed over; links are created but never lead a
// write outside the destination; files keep their permission bits and
// modification times, folders get theirs once everything is in place.
#pragma once

#include <expected>
#include <string>

#include "provision/archive_destination.hpp"
#include "provision/archive_io.hpp"

namespace provision {

std::expected<void, std::string> unpack_tar(ByteSource& in, ArchiveDestination& dest);

}  // namespace provision
