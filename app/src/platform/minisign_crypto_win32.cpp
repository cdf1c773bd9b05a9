// The signature check's primitives on libgcrypt.
#include <gcrypt.h>

#include <memory>

#include "platform/minisign_crypto.hpp"

namespace platform::minisign {

namespace {

// libgcrypt wants one initialisation before first use; only public-key
// checks run here, so no secure memory.
bool ready() {
  // A function-local static runs the setup once, even with concurrent first callers, and caches
  // whether the library version check passed.
  static const bool ok = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    // Secure memory is turned off before initialisation is declared finished, because settings are
    // taken only before that point.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ok;
}

struct SexpFree {
  void operator()(gcry_sexp_t s) const { gcry_sexp_release(s); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpFree>;

// Wraps gcry_sexp_build: a build error gives a null Sexp, which callers test, and a built one is
// released by SexpFree.
Sexp build(const char* format, auto... args) {
  gcry_sexp_t s = nullptr;
  if (gcry_sexp_build(&s, nullptr, format, args...) != 0) return nullptr;
  return Sexp(s);
}

}  // namespace

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    const std::array<std::uint8_t, 64>& sig) {
  if (!ready()) return false;
  auto s_key = build("(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", int(key.size()), key.data());
  // The 64-byte signature is split into its 32-byte R and S halves; each %b takes an int length
  // followed by a pointer.
  auto s_sig = build("(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32, sig.data() + 32);
  auto s_data = build("(data (flags eddsa) (hash-algo sha512) (value %b))", int(message.size()), message.data());
  if (!s_key || !s_sig || !s_data) return false;
  // gcry_pk_verify returns 0 only for a good signature; any error code counts as failure.
  return gcry_pk_verify(s_sig.get(), s_data.get(), s_key.get()) == 0;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
  // gcry_md_test_algo returns 0 when the algorithm is usable. The digest is always 64 bytes, so
  // out is sized before hashing.
  if (!ready() || gcry_md_test_algo(GCRY_MD_BLAKE2B_512) != 0)
    return std::unexpected("BLAKE2b-512 is not available");
  std::string out(64, '\0');
  gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, out.data(), data.data(), data.size());
  return out;
}

Blake2b512::Blake2b512() {
  gcry_md_hd_t hd = nullptr;
  // Each step runs only if the one before it succeeded. On failure hd stays null, and the
  // destructor skips closing it.
  ok_ = ready() && gcry_md_test_algo(GCRY_MD_BLAKE2B_512) == 0 && gcry_md_open(&hd, GCRY_MD_BLAKE2B_512, 0) == 0;
  state_ = hd;
}

Blake2b512::~Blake2b512() {
  if (state_) gcry_md_close(static_cast<gcry_md_hd_t>(state_));
}

bool Blake2b512::update(std::string_view piece) {
  if (ok_) gcry_md_write(static_cast<gcry_md_hd_t>(state_), piece.data(), piece.size());
  return ok_;
}

std::expected<std::string, std::string> Blake2b512::finish() {
  if (!ok_) return std::unexpected("BLAKE2b-512 is not available");
  // gcry_md_read returns bytes owned by the handle, so they are copied into a string before the
  // handle can be closed.
  const unsigned char* digest = gcry_md_read(static_cast<gcry_md_hd_t>(state_), GCRY_MD_BLAKE2B_512);
  if (!digest) return std::unexpected("BLAKE2b-512 is not available");
  // ok_ turns false so the digest is read only once; later update and finish calls fail.
  ok_ = false;
  return std::string(reinterpret_cast<const char*>(digest), 64);
}

}  // namespace platform::minisign
