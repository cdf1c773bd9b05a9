/*
 * Checks the hash helpers for SHA-1, SHA-256 and MD5 against known vectors, then that streamed
 * updates, one-shot calls, file hashing and the hex helpers all agree. A Digest accepts any number
 * of update calls of any size. hex_final returns the result and leaves the object ready to hash a
 * new message.
 */
#include "core/digest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "core/scratch_dir.hpp"

namespace {

using core::DigestAlgorithm;

TEST(DigestTest, KnownVectors) {
  struct Case {
    DigestAlgorithm alg;
    std::string input, hex;
  };
  // A million 'a' bytes spans many of the hashes' internal blocks, unlike the short inputs.
  const std::string million(1000000, 'a');
  const Case cases[] = {
      {DigestAlgorithm::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {DigestAlgorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {DigestAlgorithm::sha1, million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {DigestAlgorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {DigestAlgorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {DigestAlgorithm::sha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {DigestAlgorithm::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {DigestAlgorithm::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {DigestAlgorithm::md5, million, "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::digest_hex(c.alg, c.input), c.hex) << core::digest_name(c.alg);
    // The raw form has exactly as many bytes as digest_size reports for the algorithm.
    EXPECT_EQ(core::digest_bytes(c.alg, c.input).size(), core::digest_size(c.alg));
  }
  EXPECT_EQ(core::sha1_hex("abc"), cases[1].hex);
  EXPECT_EQ(core::sha256_hex("abc"), cases[4].hex);
  EXPECT_EQ(core::md5_hex("abc"), cases[7].hex);
}

TEST(DigestTest, StreamedInUnevenChunksEqualsOneShotAndObjectIsReusable) {
  const std::string data = core::random_bytes(100000);
  // Each algorithm hashes the same 100,000 random bytes.
  for (auto alg : {DigestAlgorithm::sha1, DigestAlgorithm::sha256, DigestAlgorithm::md5}) {
    core::Digest d(alg);
    std::size_t pos = 0, step = 1;
    while (pos < data.size()) {
      std::size_t n = std::min(step, data.size() - pos);
      d.update(std::string_view(data).substr(pos, n));
      pos += n;
      // Chunk sizes run 1, 4, 13, 40, 121 and onward, so chunks start and end at varied offsets;
      // std::min trims the last chunk to what is left.
      step = step * 3 + 1;
    }
    d.update("");  // empty chunks change nothing
    EXPECT_EQ(d.hex_final(), core::digest_hex(alg, data));
    // After finishing, the object starts over.
    d.update("abc");
    EXPECT_EQ(d.hex_final(), core::digest_hex(alg, "abc"));
  }
}

TEST(DigestTest, PkceChallengeOfTheStandardExample) {
  // The S256 example verifier and challenge from RFC 7636, appendix B.
  auto challenge = core::base64::encode_url(
      core::digest_bytes(DigestAlgorithm::sha256, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"));
  EXPECT_EQ(challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(DigestTest, FileDigestStreamsTheFileAndNamesItOnFailure) {
  ScratchDir dir;
  const std::string data = core::random_bytes(200000);  // several read chunks
  {
    std::ofstream out(dir / "f.bin", std::ios::binary);
    out << data;
  }
  EXPECT_EQ(core::file_digest_hex(DigestAlgorithm::sha256, dir / "f.bin"),
            core::digest_hex(DigestAlgorithm::sha256, data));

  auto missing = core::file_digest_hex(DigestAlgorithm::sha1, dir / "nope.jar");
  ASSERT_FALSE(missing);
  // A missing file yields an error naming the path and the system reason, rather than the digest
  // of nothing.
  EXPECT_EQ(missing.error(), "failed to read " + (dir / "nope.jar").string() + ": No such file or directory");
}

TEST(DigestTest, HexIsLowerCaseTwoDigitsPerByte) {
  // Each byte becomes two lowercase digits with its leading zero kept, so 0x0f becomes 0f, not f.
  EXPECT_EQ(core::to_hex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

}  // namespace
