#include "core/random.hpp"

#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

namespace core {
namespace {

void fill(unsigned char* out, std::size_t n) {
  while (n > 0) {
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) throw std::runtime_error("the random number generator failed");
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  fill(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::uint32_t random_u32() {
  unsigned char b[4];
  fill(b, sizeof b);
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

}  // namespace core
