// The signature check's primitives on OpenSSL.
#include <openssl/evp.h>

#include <memory>

#include "platform/minisign_crypto.hpp"

namespace platform::minisign {

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    const std::array<std::uint8_t, 64>& sig) {
  // The raw 32-byte key becomes an OpenSSL key. The unique_ptr deleters free the key and the
  // context on every return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest argument is null and the whole message goes to
  // a single EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only a return of 1 means a valid signature; 0 and negative error codes both count as failure.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Any failing step, including a build without BLAKE2b, gives the same error; on success len
  // comes back as 64.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    return std::unexpected("BLAKE2b-512 is not available");
  return std::string(reinterpret_cast<const char*>(out), len);
}

Blake2b512::Blake2b512() {
  auto* ctx = EVP_MD_CTX_new();
  state_ = ctx;
  // A failed allocation or init leaves ok_ false. The destructor still frees the context, which
  // may be null.
  ok_ = ctx && EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) == 1;
}

Blake2b512::~Blake2b512() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(state_)); }

bool Blake2b512::update(std::string_view piece) {
  // Once any step fails, later updates are skipped and keep returning false.
  ok_ = ok_ && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state_), piece.data(), piece.size()) == 1;
  return ok_;
}

std::expected<std::string, std::string> Blake2b512::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(state_), out, &len) != 1)
    return std::unexpected("BLAKE2b-512 is not available");
  // The context is finalised once. ok_ turns false so that a second finish or a later update fails
  // instead of reusing the context.
  ok_ = false;
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace platform::minisign
