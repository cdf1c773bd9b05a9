/*
 * Produces the same Ed25519 public keys, signatures and BLAKE2b-512 digests through libgcrypt's
 * S-expression interface. Every entry point first runs init(), which sets up the library once per
 * process. The seed becomes the "d" value of a private-key expression. The public key is read from
 * an EC context built on that key, and the signature is put together from the r and s values of
 * the signature expression.
 */
#include <gcrypt.h>

#include <memory>
#include <stdexcept>

#include "fakeworld/update_feed_crypto.hpp"

namespace fakeworld::feed_crypto {

namespace {

void init() {
  // The static lambda runs once, on the first call. Its result is kept, so after a failed version
  // check every later call throws.
  static const bool ok = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    // Both setup calls come before the initialization-finished mark, which closes libgcrypt's
    // setup phase.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  if (!ok) throw std::runtime_error("libgcrypt did not start");
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// Arguments pass straight through to gcry_sexp_build. For %b the caller supplies an int length
// followed by a pointer, which is why callers cast sizes to int.
Sexp build(const char* format, auto... args) {
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_build(&s, nullptr, format, args...) != 0) throw std::runtime_error("libgcrypt: bad expression");
  return Sexp(s);
}

// The bytes of one named value in an expression, e.g. "q" or "r".
std::string value_of(gcry_sexp_t from, const char* name) {
  // find_token returns the sublist such as "(r <bytes>)". Element 1 of that list is the value
  // after the name.
  Sexp part(gcry_sexp_find_token(from, name, 0));
  if (!part) throw std::runtime_error(std::string("libgcrypt: no ") + name);
  std::size_t len = 0;
  const char* data = gcry_sexp_nth_data(part.get(), 1, &len);
  if (!data) throw std::runtime_error(std::string("libgcrypt: empty ") + name);
  return std::string(data, len);
}

// libgcrypt signs with the secret alone and derives the public point from it.
Sexp private_key(std::string_view seed) {
  init();
  // Any seed length other than 32 is rejected before libgcrypt sees it.
  if (seed.size() != 32) throw std::runtime_error("bad signing seed");
  return build("(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", int(seed.size()), seed.data());
}

}  // namespace

std::string ed25519_public_key(std::string_view seed) {
  auto key = private_key(seed);
  gcry_ctx_t ctx = nullptr;
  // Building an EC context from the private key lets the public point be read out of it.
  if (gcry_mpi_ec_new(&ctx, key.get(), nullptr) != 0) throw std::runtime_error("bad signing seed");
  std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, decltype(&gcry_ctx_release)> owned(ctx, gcry_ctx_release);
  // "q@eddsa" asks for the point in its EdDSA encoding, as an opaque value. The copy flag 1 makes
  // the caller own it, hence the release below.
  gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1);
  if (!q) throw std::runtime_error("bad signing seed");
  std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, decltype(&gcry_mpi_release)> q_owned(q, gcry_mpi_release);
  unsigned int bits = 0;
  const void* bytes = gcry_mpi_get_opaque(q, &bits);
  // 256 bits is exactly the 32 bytes copied out.
  if (!bytes || bits != 256) throw std::runtime_error("bad signing seed");
  return std::string(static_cast<const char*>(bytes), 32);
}

std::string ed25519_sign(std::string_view seed, std::string_view message) {
  auto key = private_key(seed);
  // The eddsa flag with SHA-512 signs the message itself. The value is the raw message, not a
  // digest of it.
  auto data = build("(data (flags eddsa) (hash-algo sha512) (value %b))", int(message.size()), message.data());
  gcry_sexp_t sig = nullptr;
  if (gcry_pk_sign(&sig, data.get(), key.get()) != 0) throw std::runtime_error("Ed25519 signing failed");
  Sexp owned(sig);
  std::string r = value_of(owned.get(), "r"), s = value_of(owned.get(), "s");
  // r followed by s gives the same 64-byte signature layout the OpenSSL side returns.
  if (r.size() != 32 || s.size() != 32) throw std::runtime_error("Ed25519 signing failed");
  return r + s;
}

std::string blake2b512(std::string_view data) {
  init();
  // The buffer is sized to the 64-byte digest before libgcrypt writes into it.
  std::string out(64, '\0');
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, out.data(), data.data(), data.size());
  return out;
}

}  // namespace fakeworld::feed_crypto
