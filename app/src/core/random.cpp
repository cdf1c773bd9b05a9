/*
 * Wraps the platform's fill_random into a byte string of any length and a big-endian 32-bit
 * number.
 */
#include "core/random.hpp"

namespace core {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  fill_random(out.data(), n);
  return out;
}

std::uint32_t random_u32() {
  unsigned char b[4];
  fill_random(b, sizeof b);
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

}  // namespace core
