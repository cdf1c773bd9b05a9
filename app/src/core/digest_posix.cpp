// Digest on OpenSSL's EVP interface.
#include "core/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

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

std::string Digest::final_bytes() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_->ctx, out, &len), "finish");
  init(ctx_->ctx, algorithm_);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace core
