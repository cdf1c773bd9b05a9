// Signatures in minisign's format on Ed25519: a public key file (an
// untrusted comment line, then base64 of "Ed", an 8-byte key id and the
// 32-byte key) and signature files whose algorithm is "ED" (BLAKE2b-512 of
// the data is signed) or the older "Ed" (the data itself), followed by a
// trusted comment that a global signature binds to the data's signature.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as the updater's settings carry it: base64 of a whole public key
// file. The key line alone ("RW...") and the undecoded file text are
// accepted as well.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

struct Signature {
  bool prehashed = true;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// A signature file's text, or base64 of it (as update feeds carry it).
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks the data's signature and the trusted comment's global signature.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data);

// verify() over a file, read in pieces: memory does not grow with its size.
// Only the prehashed algorithm allows that; a file signed with the older one
// is refused.
std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig,
                                             const std::filesystem::path& file);

// Both parsed from text, then verify().
std::expected<void, std::string> verify_text(std::string_view public_key, std::string_view signature,
                                             std::string_view data);

// Key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace platform::minisign
