/*
 * Parses minisign public keys and signatures into fixed-size byte arrays and checks them against
 * data or a file. Input may be the raw file text, base64 of that text, or, for keys, the bare key
 * line. verify and verify_file first require the key ids to match. verify_message then checks the
 * data signature, followed by the global signature over that signature plus the trusted comment.
 * verify_file feeds the file through Blake2b512 in chunks, so it accepts only prehashed
 * signatures. verify_text parses both texts and then calls verify.
 */
#include "platform/minisign.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/os_file.hpp"
#include "core/path_text.hpp"
#include "platform/minisign_crypto.hpp"

namespace platform::minisign {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits on '\n' and drops one trailing '\r' from each line, so CRLF files read like LF ones. A
// final newline adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The text itself when it already looks like a minisign file, else its base64 decoding.
std::expected<std::string, std::string> unwrap(std::string_view text, std::string_view what) {
  // Whitespace is trimmed first, so a base64 value that ends in a newline still decodes.
  text = trim(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = core::base64::decode(text);
  if (!decoded) return std::unexpected(fmt::format("{} is not base64: {}", what, decoded.error()));
  return std::move(*decoded);
}

// Copies exactly N bytes without checking; every caller first checks the decoded length (42 or 74
// bytes, or a 64-byte global signature).
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  // Walks the id from its last byte, two upper-case hex digits per byte: bytes 01 02 … 08 give
  // "0807060504030201".
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  std::string_view key_line;
  std::string file;
  // A bare key line starts with "RW", which is how the base64 of the "Ed" prefix begins. Anything
  // else goes through unwrap as a whole file whose second line holds the key.
  if (trim(text).starts_with("RW")) {
    key_line = trim(text);
  } else {
    auto unwrapped = unwrap(text, "public key");
    if (!unwrapped) return std::unexpected(unwrapped.error());
    file = std::move(*unwrapped);
    auto lines = lines_of(file);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
      return std::unexpected("public key: expected an untrusted comment line and a key line");
    key_line = trim(lines[1]);
  }
  auto raw = core::base64::decode(key_line);
  if (!raw) return std::unexpected(fmt::format("public key is not base64: {}", raw.error()));
  // The 42 bytes are 2 algorithm bytes, an 8-byte key id and a 32-byte key, sliced below at
  // offsets 0, 2 and 10.
  if (raw->size() != 42) return std::unexpected(fmt::format("public key has {} bytes, expected 42", raw->size()));
  if (raw->substr(0, 2) != "Ed")
    return std::unexpected(fmt::format("unsupported public key algorithm {:?}", raw->substr(0, 2)));
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  auto file = unwrap(text, "signature");
  if (!file) return std::unexpected(file.error());
  auto lines = lines_of(*file);
  // At least four lines must be present, in this order; any lines after the fourth are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected("signature: expected untrusted comment, signature, trusted comment and global signature");
  auto raw = core::base64::decode(trim(lines[1]));
  if (!raw) return std::unexpected(fmt::format("signature is not base64: {}", raw.error()));
  // The 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte signature.
  if (raw->size() != 74) return std::unexpected(fmt::format("signature has {} bytes, expected 74", raw->size()));
  Signature sig;
  const auto alg = raw->substr(0, 2);
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg == "Ed")
    sig.prehashed = false;
  else
    return std::unexpected(fmt::format("unsupported signature algorithm {:?}", alg));
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  // kTrusted includes its trailing space, so the stored comment is exactly the text the global
  // signature covers.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = core::base64::decode(trim(lines[3]));
  // A failed decode and a wrong length get the same message; the length check also keeps copy_into
  // within the decoded bytes.
  if (!global || global->size() != 64) return std::unexpected("signature: the global signature is not 64 bytes of base64");
  copy_into(sig.global_signature, *global);
  return sig;
}

namespace {

std::expected<void, std::string> same_key(const PublicKey& key, const Signature& sig) {
  // The ids are compared before any cryptography, so a signature made with another key reports
  // both ids instead of a bare verification failure.
  if (key.key_id != sig.key_id)
    return std::unexpected(fmt::format("signed with key {} but the trusted key is {}", key_id_text(sig.key_id),
                                       key_id_text(key.key_id)));
  return {};
}

// The signature over the signed message (the data, or its hash), then the
// trusted comment's.
std::expected<void, std::string> verify_message(const PublicKey& key, const Signature& sig, std::string_view message) {
  if (!ed25519_verify(key.key, message, sig.signature)) return std::unexpected("signature verification failed");
  // The global message is the 64 signature bytes followed by the trusted comment, so changing the
  // comment fails the second check even when the data signature holds.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (!ed25519_verify(key.key, global, sig.global_signature))
    return std::unexpected("the trusted comment's signature does not verify");
  return {};
}

}  // namespace

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  if (auto same = same_key(key, sig); !same) return same;
  if (!sig.prehashed) return verify_message(key, sig, data);
  // "ED" signatures sign the 64-byte BLAKE2b-512 digest of the data, not the data itself.
  auto hash = blake2b512(data);
  if (!hash) return std::unexpected(hash.error());
  return verify_message(key, sig, *hash);
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig, const fs::path& file) {
  if (auto same = same_key(key, sig); !same) return same;
  if (!sig.prehashed)
    return std::unexpected(
        "the package is signed with minisign's legacy algorithm, which cannot be checked without holding the whole "
        "package in memory; it must be signed with the prehashed one (minisign's default)");
  const int fd = core::os::open_read(file);
  if (fd < 0) return std::unexpected(fmt::format("failed to read {}: {}", core::path_utf8(file), std::strerror(errno)));
  Blake2b512 hash;
  // Reads 1 MiB at a time at an explicit offset that advances by each read; a read of 0 bytes
  // marks the end of the file.
  std::vector<char> chunk(1 << 20);
  std::uint64_t at = 0;
  for (;;) {
    const auto n = core::os::read_at(fd, chunk.data(), chunk.size(), at);
    if (n < 0) {
      // errno is saved before close, because close may change it.
      const int err = errno;
      core::os::close(fd);
      return std::unexpected(fmt::format("failed to read {}: {}", core::path_utf8(file), std::strerror(err)));
    }
    if (n == 0) break;
    // The result of update is not checked here: once the hasher has failed, finish returns an
    // error and nothing is verified.
    hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  core::os::close(fd);
  auto digest = hash.finish();
  if (!digest) return std::unexpected(digest.error());
  return verify_message(key, sig, *digest);
}

std::expected<void, std::string> verify_text(std::string_view public_key, std::string_view signature,
                                             std::string_view data) {
  // A parse error is returned as it is, and no verification is attempted.
  auto key = parse_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  return verify(*key, *sig, data);
}

}  // namespace platform::minisign
