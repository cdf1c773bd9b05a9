#include "core/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/files.hpp"

namespace core {

struct Digest::Ctx {
  EVP_MD_CTX* ctx = nullptr;
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

namespace {

const EVP_MD* md_for(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::sha1: return EVP_sha1();
    case DigestAlgorithm::sha256: return EVP_sha256();
    case DigestAlgorithm::md5: return EVP_md5();
  }
  return nullptr;
}

// OpenSSL only fails here when memory runs out or the algorithm is disabled
// by configuration; neither leaves anything sensible to do but stop.
void check(int ok, const char* step) {
  if (ok != 1) throw std::runtime_error(std::string("digest ") + step + " failed in OpenSSL");
}

void init(EVP_MD_CTX* ctx, DigestAlgorithm algorithm) {
  check(EVP_DigestInit_ex(ctx, md_for(algorithm), nullptr), "start");
}

}  // namespace

std::string_view digest_name(DigestAlgorithm algorithm) {
  switch (algorithm) {
    case DigestAlgorithm::sha1: return "SHA-1";
    case DigestAlgorithm::sha256: return "SHA-256";
    case DigestAlgorithm::md5: return "MD5";
  }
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

Digest::Digest(DigestAlgorithm algorithm) : algorithm_(algorithm), ctx_(std::make_unique<Ctx>()) {
  ctx_->ctx = EVP_MD_CTX_new();
  if (!ctx_->ctx) throw std::runtime_error("digest start failed in OpenSSL");
  init(ctx_->ctx, algorithm_);
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t size) {
  if (size == 0) return;
  check(EVP_DigestUpdate(ctx_->ctx, data, size), "update");
}

void Digest::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Digest::final_bytes() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_->ctx, out, &len), "finish");
  init(ctx_->ctx, algorithm_);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Digest::hex_final() { return to_hex(final_bytes()); }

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
  auto read = read_file_chunks(path, [&](std::string_view chunk) { d.update(chunk); });
  if (!read) return std::unexpected(read.error().message);
  return d.hex_final();
}

bool same_hex_digest(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace core
