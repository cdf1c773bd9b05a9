// Digest on Windows' own CNG (BCrypt) hashing.
#include "core/digest.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <stdexcept>
#include <string>

namespace core {

struct Digest::Ctx {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Ctx() {
    if (hash) BCryptDestroyHash(hash);
  }
};

namespace {

BCRYPT_ALG_HANDLE provider_for(DigestAlgorithm algorithm) {
  // The providers are opened once and live as long as the process.
  static const auto open = [](const wchar_t* id) {
    BCRYPT_ALG_HANDLE h = nullptr;
    return BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, id, nullptr, 0)) ? h : nullptr;
  };
  static BCRYPT_ALG_HANDLE sha1 = open(BCRYPT_SHA1_ALGORITHM);
  static BCRYPT_ALG_HANDLE sha256 = open(BCRYPT_SHA256_ALGORITHM);
  static BCRYPT_ALG_HANDLE md5 = open(BCRYPT_MD5_ALGORITHM);
  switch (algorithm) {
    case DigestAlgorithm::sha1: return sha1;
    case DigestAlgorithm::sha256: return sha256;
    case DigestAlgorithm::md5: return md5;
  }
  return nullptr;
}

// CNG only fails here when memory runs out or the algorithm is switched off
// by policy; neither leaves anything sensible to do but stop.
void check(NTSTATUS status, const char* step) {
  if (!BCRYPT_SUCCESS(status)) throw std::runtime_error(std::string("digest ") + step + " failed in CNG");
}

void init(BCRYPT_HASH_HANDLE& hash, DigestAlgorithm algorithm) {
  auto provider = provider_for(algorithm);
  if (!provider) throw std::runtime_error("digest start failed in CNG");
  check(BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0), "start");
}

}  // namespace

Digest::Digest(DigestAlgorithm algorithm) : algorithm_(algorithm), ctx_(std::make_unique<Ctx>()) {
  init(ctx_->hash, algorithm_);
}

Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t size) {
  auto p = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    check(BCryptHashData(ctx_->hash, p, chunk, 0), "update");
    p += chunk;
    size -= chunk;
  }
}

std::string Digest::final_bytes() {
  std::string out(digest_size(algorithm_), '\0');
  check(BCryptFinishHash(ctx_->hash, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0),
        "finish");
  BCryptDestroyHash(ctx_->hash);
  ctx_->hash = nullptr;
  init(ctx_->hash, algorithm_);
  return out;
}

}  // namespace core
