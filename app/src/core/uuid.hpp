// UUIDs as 36-character lower-case text, groups of 8-4-4-4-12 hex digits.
#pragma once

#include <string>
#include <string_view>

namespace core {

// A random (version 4) UUID from the strong generator.
std::string new_uuid_v4();

// A name-based (version 3, MD5) UUID of the given bytes, the same as Java's
// UUID.nameUUIDFromBytes; the game's offline player ids are made this way.
std::string uuid_v3_from_bytes(std::string_view bytes);

// True for exactly 36 characters: lower-case hex digits with "-" at
// positions 8, 13, 18 and 23. Version and variant are not checked.
bool is_uuid_text(std::string_view text);

}  // namespace core
