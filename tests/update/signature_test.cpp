/*
 * Tests the minisign verifier and the semver parser. When the external minisign tool is present,
 * signatures it makes are run through verify_text with altered data, another key, a forged trusted
 * comment and a changed algorithm tag. The fake world's own signer is checked two ways: against
 * the tool, and against fixed expected text. verify_file is run over a file of several megabytes,
 * and a table of version pairs checks ordering and rejected spellings.
 */
#include <gtest/gtest.h>

#include "fakeworld/update_feed.hpp"
#include "platform/minisign.hpp"
#include "platform/semver.hpp"
#include "update_test_support.hpp"

namespace {

using updtest::MinisignKey;
using updtest::Scratch;

TEST(Minisign, VerifiesWhatTheMinisignToolSigned) {
  // Signatures made by the tool are the reference for the first cases, so without the tool the
  // test is skipped.
  if (!updtest::minisign_tool()) GTEST_SKIP() << "no minisign tool in the Windows test run";
  Scratch s;
  MinisignKey key(s, "release");
  MinisignKey other(s, "other");
  const std::string data = "package bytes \x01\x02";
  const auto file = s.write("package.tar.gz", data);
  const std::string prehashed = key.sign(s, file);
  // Passing true makes the legacy signature. Its file holds the same bytes, so both rows verify
  // against data.
  const std::string legacy = key.sign(s, s.write("legacy.tar.gz", data), true);

  // The global signature covers the trusted comment.
  std::string forged_comment = prehashed;
  // The 15 characters replaced are exactly "trusted release". One letter changes and both
  // signature lines stay untouched, so the failure can only come from the comment check.
  forged_comment.replace(forged_comment.find("trusted release"), 15, "trusted rel3ase");
  // "Ex" in place of "ED": an algorithm nobody defined.
  auto lines = prehashed;
  // line_start points just past the first newline. The substring up to the next newline is the
  // signature line, which is decoded, edited and re-encoded in place.
  auto line_start = lines.find('\n') + 1;
  auto raw = core::base64::decode(lines.substr(line_start, lines.find('\n', line_start) - line_start)).value();
  raw[1] = 'x';
  std::string wrong_algorithm = lines.substr(0, line_start) + core::base64::encode(raw) +
                                lines.substr(lines.find('\n', line_start));

  struct Case {
    const char* name;
    std::string key, signature, data;
    bool ok;
    std::string error;
  };
  // Each failing row gives a substring expected somewhere in the error, not the whole message.
  const Case cases[] = {
      {"prehashed", key.config_text(), prehashed, data, true, ""},
      {"legacy", key.config_text(), legacy, data, true, ""},
      {"signature as base64", key.config_text(), core::base64::encode(prehashed), data, true, ""},
      {"key line alone", updtest::read(key.pk).substr(updtest::read(key.pk).find('\n') + 1), prehashed, data, true, ""},
      {"tampered package", key.config_text(), prehashed, data + "!", false, "signature verification failed"},
      {"tampered legacy package", key.config_text(), legacy, "x" + data, false, "signature verification failed"},
      {"wrong key", other.config_text(), prehashed, data, false, "signed with key"},
      {"forged trusted comment", key.config_text(), forged_comment, data, false, "trusted comment"},
      {"wrong algorithm", key.config_text(), wrong_algorithm, data, false, "unsupported signature algorithm"},
      {"no signature", key.config_text(), "", data, false, "signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = platform::minisign::verify_text(c.key, c.signature, c.data);
    // On a mismatch the error text is printed, so a wrong refusal shows its reason.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (!r) {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(Minisign, TheWorldsSignaturesPassTheMinisignTool) {
  // The local world signs packages itself; minisign must accept them, or the
  // update tests would only prove that our signer and verifier agree.
  if (!updtest::minisign_tool()) GTEST_SKIP() << "no minisign tool in the Windows test run";
  Scratch s;
  auto key = fakeworld::demo_signing_key();
  const auto file = s.write("pkg.tar.gz", "world package");
  // The key file gets the decoded text, whereas verify_text and the config take the base64 form.
  const auto pub = s.write("world.pub", core::base64::decode(key.public_key_base64()).value());
  for (bool legacy : {false, true}) {
    // The signature goes to pkg.tar.gz.minisig, the name the tool looks for beside the file given
    // with -m. The legacy pass overwrites the prehashed one.
    s.write("pkg.tar.gz.minisig", key.sign("world package", "timestamp:0\tfile:pkg.tar.gz", legacy));
    updtest::run_tool("minisign", {"-V", "-q", "-p", pub.string(), "-m", file.string()});
  }
}

// Each system signs with its own library; both must make the same key and
// the same (deterministic) signatures, which the minisign tool accepted above.
TEST(Minisign, TheWorldSignsAlikeOnEverySystem) {
  auto key = fakeworld::demo_signing_key();
  // Pinning the exact base64 means a difference in how either system derives the key fails here.
  EXPECT_EQ(key.public_key_base64(),
            "dW50cnVzdGVkIGNvbW1lbnQ6IGZha2V3b3JsZCBwdWJsaWMga2V5ClJXUlJWVUZTVmtWTVRuVkt3TGhIcU1HVkhaaFEzNllIVmNhTlJI"
            "NSsrOU5nMFl2TGFEK0VvL1NSCg==");
  const std::string signature = key.sign("world package", "timestamp:0\tfile:pkg.tar.gz", false);
  EXPECT_EQ(signature,
            "untrusted comment: signature from fakeworld secret key\n"
            "RURRVUFSVkVMTgE7Xrhn+mNW5aDhYKjVRbQ0Nbygm5ILQzrrGVGa2aqEnpaslnbHsTp5Nx+GZhw8v0204fI+sccqpWUYjU27bAY=\n"
            "trusted comment: timestamp:0\tfile:pkg.tar.gz\n"
            "/FhMaAmGAVQgCXX3R80jIPqi49VDhlTT7JY7X7ImxNHMxCOkiBRiTRthbPcrUgkZ3YMjsPaSaxZnSbHYTFVLBg==\n");
  const std::string legacy = key.sign("world package", "timestamp:0\tfile:pkg.tar.gz", true);
  EXPECT_EQ(legacy,
            "untrusted comment: signature from fakeworld secret key\n"
            "RWRRVUFSVkVMTvtsnSCU+XSb9Bm3a0kcshI4oFRdRSOxh6pz+EGWa05YYtIXrTjfuBVP762peWAaoPX42w4NG+L9C2dd8D+sUAo=\n"
            "trusted comment: timestamp:0\tfile:pkg.tar.gz\n"
            "RwfwwoVGTx2L93a7rg3WZoTkk4AEgAFRA9vCw2Aj+kjVYpR8obyKGYZGsV611VAuLb+2VrB0C0jNmznR2GETBg==\n");
  // The pinned texts must also pass the project's own verifier, which ties the fixed strings to
  // verify_text.
  EXPECT_TRUE(platform::minisign::verify_text(key.public_key_base64(), signature, "world package"));
  EXPECT_TRUE(platform::minisign::verify_text(key.public_key_base64(), legacy, "world package"));
}

// A package is checked from its file, in pieces; it spans several of them
// here. Only the prehashed algorithm can be checked that way.
TEST(Minisign, APackageFileIsCheckedInPieces) {
  Scratch s;
  auto key = fakeworld::demo_signing_key();
  // 3 * 1048576 + 12345 = 3,158,073 bytes, so the file ends partway into its fourth MiB.
  std::string data(3 * (1 << 20) + 12345, '\0');
  // Adding i / 4096 shifts the i * 7 pattern every 4096 bytes, so equal-sized pieces do not hold
  // identical bytes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  const auto file = s.write("pkg.tar.gz", data);
  const auto pub = platform::minisign::parse_public_key(key.public_key_base64()).value();
  const auto sig = [&](const std::string& signed_data, bool legacy) {
    return platform::minisign::parse_signature(key.sign(signed_data, "file:pkg.tar.gz", legacy)).value();
  };
  std::string changed = data;
  // Byte 2 * 1048576 + 5 = 2,097,157 has its lowest bit flipped, and the signature is made over
  // the changed copy while the file keeps the original.
  changed[2 * (1 << 20) + 5] ^= 1;  // in the third piece
  struct Case {
    const char* name;
    platform::minisign::Signature signature;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"prehashed", sig(data, false), ""},
      {"one byte changed", sig(changed, false), "signature verification failed"},
      // Refused before the file is read; signed over little, since the
      // legacy signature takes the whole data as its message.
      {"legacy", sig("little", true), "signed with minisign's legacy algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // verify_file takes the already parsed key and signature and reads the file itself.
    auto r = platform::minisign::verify_file(pub, c.signature, file);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  // A path that does not exist fails with a read error before any signature check.
  auto missing = platform::minisign::verify_file(pub, sig(data, false), s.dir / "no-such.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("failed to read ")) << missing.error();
}

TEST(Minisign, TheBuiltInKeyIsAMinisignPublicKeyFile) {
  // 152 characters of base64 around an untrusted comment and the key line.
  const std::string builtin =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTc1NUE5MTdBRkMxRTc5NwpSV1NYNThHdkY2bFZweUhSQm1H"
      "TVFqMkpCSndUYUdLZkNqTU9XNnI1NkNQd1JoV0wvYnY0Y0Y5NQo=";
  EXPECT_EQ(builtin.size(), 152u);
  auto key = platform::minisign::parse_public_key(builtin);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(platform::minisign::key_id_text(key->key_id), "A755A917AFC1E797");
}

TEST(SemVer, PrecedenceAndParsing) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // By SemVer precedence, numeric identifiers compare as numbers (beta.2 < beta.11), an
  // alphanumeric identifier ranks above a numeric one, and a shorter prerelease that is a prefix
  // of a longer one ranks lower. Build metadata and a leading "v" do not affect the order.
  const Case cases[] = {
      {"1.4.0", "1.3.9", 1},          {"0.3.12", "0.3.9", 1},          {"0.4.0-beta.2", "0.3.12", 1},
      {"0.4.0-beta.2", "0.4.0", -1},  {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-alpha", "1.0.0-1", 1},
      {"1.0.0-rc.1", "1.0.0-rc.1.1", -1}, {"1.2.3+a", "1.2.3+b", 0},  {"v1.2.3", "1.2.3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = platform::parse_semver(c.a);
    auto b = platform::parse_semver(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(platform::compare_semver(*a, *b), c.order);
  }
  // Rejected: a missing or extra component, a leading zero in a core or numeric prerelease part, a
  // non-numeric core part, and an empty prerelease or build.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+"})
    EXPECT_FALSE(platform::parse_semver(bad)) << bad;
}

}  // namespace
