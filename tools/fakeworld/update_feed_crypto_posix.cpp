/*
 * Produces Ed25519 public keys, Ed25519 signatures and BLAKE2b-512 digests through OpenSSL's EVP
 * interface. Each call rebuilds the key from the raw 32-byte seed, so no state is kept between
 * calls.
 */
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "fakeworld/update_feed_crypto.hpp"

namespace fakeworld::feed_crypto {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PKey private_key(std::string_view seed) {
  // EVP_PKEY_new_raw_private_key gives null when it cannot make a key, for example from a seed
  // that is not 32 bytes. Each caller checks the null pointer and throws.
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
              EVP_PKEY_free);
}

}  // namespace

std::string ed25519_public_key(std::string_view seed) {
  auto key = private_key(seed);
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  // len goes in as the buffer size and comes back as the number of bytes written, and the result
  // is cut to that length.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub, &len) != 1) throw std::runtime_error("bad signing seed");
  return std::string(reinterpret_cast<const char*>(pub), len);
}

std::string ed25519_sign(std::string_view seed, std::string_view message) {
  auto key = private_key(seed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  // Ed25519 here is one-shot: the init gets no digest, and EVP_DigestSign is given the whole
  // message rather than a hash of it.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("Ed25519 signing failed");
  return std::string(reinterpret_cast<const char*>(sig), len);
}

std::string blake2b512(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr);
  EVP_DigestUpdate(ctx.get(), data.data(), data.size());
  // For BLAKE2b-512, len comes back as 64, the size of out.
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace fakeworld::feed_crypto
