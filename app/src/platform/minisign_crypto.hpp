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

// BLAKE2b-512 over data given in pieces (a file read in chunks).
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  bool update(std::string_view piece);
  std::expected<std::string, std::string> finish();

 private:
  void* state_ = nullptr;
  bool ok_ = false;
};

}  // namespace platform::minisign
