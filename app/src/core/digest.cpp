/*
 * Shared digest helpers that sit above the per-system Digest: names and sizes for messages, hex
 * encoding, one-shot and whole-file hashing, and case-blind hex comparison. Each one-shot helper
 * builds a fresh Digest, feeds it once and takes final_bytes.
 */
#include "core/digest.hpp"

#include "core/files.hpp"

namespace core {

std::string_view digest_name(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::sha1: return "SHA-1";
    case DigestAlgorithm::sha256: return "SHA-256";
    case DigestAlgorithm::md5: return "MD5";
  }
  // Reached only for a value outside the three enumerators; "?" keeps a message printable.
  return "?";
}

std::size_t digest_size(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::sha1: return 20;
    case DigestAlgorithm::sha256: return 32;
    case DigestAlgorithm::md5: return 16;
  }
  return 0;
}

void Digest::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Digest::hex_final() { return to_hex(final_bytes()); }

// Each byte becomes two digits, high nibble first, so 0xA7 gives "a7" and the output is twice the
// input length.
std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string digest_bytes(DigestAlgorithm algorithm, std::string_view bytes) {
  Digest d(algorithm);
  d.update(bytes);
  return d.final_bytes();
}

std::string digest_hex(DigestAlgorithm algorithm, std::string_view bytes) {
  return to_hex(digest_bytes(algorithm, bytes));
}

std::expected<std::string, std::string> file_digest_hex(DigestAlgorithm algorithm,
                                                        const std::filesystem::path& path) {
  Digest d(algorithm);
  // Chunks go straight into the digest, so the file is hashed without being held whole in memory.
  auto read = read_file_chunks(path, [&](std::string_view chunk) { d.update(chunk); });
  if (!read) return std::unexpected(read.error().message);
  return d.hex_final();
}

bool same_hex_digest(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // Only ASCII letters are folded, and a length mismatch fails at once: "AB12" matches "ab12" but
  // not "ab1".
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace core
