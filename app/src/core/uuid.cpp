/*
 * Makes and checks UUID text: version 4 from random bytes, version 3 from an MD5 digest, both
 * passed through one helper that sets version and variant.
 */
#include "core/uuid.hpp"

#include "core/digest.hpp"
#include "core/random.hpp"

namespace core {
namespace {

// 16 bytes with the version nibble and the RFC 4122 variant bits set.
std::string format_uuid(std::string bytes, unsigned version) {
  // Byte 6's high nibble becomes the version, so version 4 turns 0xAB into 0x4B.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | (version << 4));
  // Byte 8's top two bits become 10.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  std::string hex = to_hex(bytes);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) +
         '-' + hex.substr(20, 12);
}

}  // namespace

std::string new_uuid_v4() { return format_uuid(random_bytes(16), 4); }

std::string uuid_v3_from_bytes(std::string_view bytes) {
  return format_uuid(digest_bytes(DigestAlgorithm::md5, bytes), 3);
}

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace core
