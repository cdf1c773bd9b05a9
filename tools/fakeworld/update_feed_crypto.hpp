// The signing side of the world's update feed: OpenSSL on Linux, libgcrypt on
// Windows, the same libraries the launcher verifies with.
#pragma once

#include <string>
#include <string_view>

namespace fakeworld::feed_crypto {

// The 32-byte Ed25519 public key of a 32-byte seed; throws on a bad seed.
std::string ed25519_public_key(std::string_view seed);
// The 64-byte signature; throws when signing fails.
std::string ed25519_sign(std::string_view seed, std::string_view message);
std::string blake2b512(std::string_view data);

}  // namespace fakeworld::feed_crypto
