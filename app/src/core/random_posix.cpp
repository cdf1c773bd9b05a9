/*
 * Fills a buffer from OpenSSL's RAND_bytes, which takes an int length.
 */
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

#include "core/random.hpp"

namespace core {

void fill_random(void* out, std::size_t n) {
  auto p = static_cast<unsigned char*>(out);
  while (n > 0) {
    // Requests above INT_MAX are split into INT_MAX-byte chunks, since the length argument is an
    // int.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) throw std::runtime_error("the random number generator failed");
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

}  // namespace core
