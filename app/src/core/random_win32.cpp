/*
 * Fills a buffer from the system-preferred Windows generator through BCryptGenRandom.
 */
#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <stdexcept>

#include "core/random.hpp"

namespace core {

void fill_random(void* out, std::size_t n) {
  auto p = static_cast<PUCHAR>(out);
  while (n > 0) {
    // ULONG is 32 bits on Windows, so larger requests are split into ULONG_MAX-byte chunks.
    ULONG chunk = n > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw std::runtime_error("the random number generator failed");
    p += chunk;
    n -= chunk;
  }
}

}  // namespace core
