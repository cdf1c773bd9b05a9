// Ed25519 and BLAKE2b-512 for the signature check: OpenSSL on Linux,
// libgcrypt on Windows (CNG has neither).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::minisign {

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    const std::array<std::uint8_t, 64>& sig);
std::expected<std::string, std::string> blake2b512(std::string_view data);

}  // namespace platform::minisign
