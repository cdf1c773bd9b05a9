// Unpredictable bytes from the system's generator (OpenSSL's on Linux,
// seeded by the kernel; BCryptGenRandom on Windows). Used where guessing would hurt: PKCE verifiers, OAuth state,
// UUIDs, temporary file names. A generator failure is a broken invariant
// and throws std::runtime_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace core {

std::string random_bytes(std::size_t n);
void fill_random(void* out, std::size_t n);
std::uint32_t random_u32();

}  // namespace core
