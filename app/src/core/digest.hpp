// Message digests (OpenSSL's EVP on Linux, CNG on Windows). Downloads are
// hashed while they stream, so the main type is incremental; hex output is
// lower case.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace core {

enum class DigestAlgorithm { sha1, sha256, md5 };

// "SHA-1", "SHA-256", "MD5", for messages.
std::string_view digest_name(DigestAlgorithm algorithm);
// Length of the raw digest in bytes (20, 32, 16).
std::size_t digest_size(DigestAlgorithm algorithm);

class Digest {
 public:
  explicit Digest(DigestAlgorithm algorithm);
  ~Digest();
  Digest(Digest&&) noexcept;
  Digest& operator=(Digest&&) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  DigestAlgorithm algorithm() const { return algorithm_; }

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);

  // Finishes the digest and starts a fresh one, so the object can be reused.
  std::string final_bytes();
  std::string hex_final();

 private:
  struct Ctx;
  DigestAlgorithm algorithm_;
  std::unique_ptr<Ctx> ctx_;
};

// Lower-case hexadecimal form of any bytes.
std::string to_hex(std::string_view bytes);

std::string digest_bytes(DigestAlgorithm algorithm, std::string_view bytes);
std::string digest_hex(DigestAlgorithm algorithm, std::string_view bytes);
inline std::string sha1_hex(std::string_view bytes) { return digest_hex(DigestAlgorithm::sha1, bytes); }
inline std::string sha256_hex(std::string_view bytes) { return digest_hex(DigestAlgorithm::sha256, bytes); }
inline std::string md5_hex(std::string_view bytes) { return digest_hex(DigestAlgorithm::md5, bytes); }

// Streams the file through the digest; the error names the file and the cause.
std::expected<std::string, std::string> file_digest_hex(DigestAlgorithm algorithm,
                                                        const std::filesystem::path& path);

// Whether two hex digests name the same bytes (letter case ignored).
bool same_hex_digest(std::string_view a, std::string_view b);

}  // namespace core
