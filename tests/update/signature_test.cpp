#include <gtest/gtest.h>

#include "fakeworld/update_feed.hpp"
#include "platform/minisign.hpp"
#include "platform/semver.hpp"
#include "update_test_support.hpp"

namespace {

using updtest::MinisignKey;
using updtest::Scratch;

TEST(Minisign, VerifiesWhatTheMinisignToolSigned) {
  Scratch s;
  MinisignKey key(s, "release");
  MinisignKey other(s, "other");
  const std::string data = "package bytes \x01\x02";
  const auto file = s.write("package.tar.gz", data);
  const std::string prehashed = key.sign(s, file);
  const std::string legacy = key.sign(s, s.write("legacy.tar.gz", data), true);

  // The global signature covers the trusted comment.
  std::string forged_comment = prehashed;
  forged_comment.replace(forged_comment.find("trusted release"), 15, "trusted rel3ase");
  // "Ex" in place of "ED": an algorithm nobody defined.
  auto lines = prehashed;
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
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (!r) {
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(Minisign, TheWorldsSignaturesPassTheMinisignTool) {
  // The local world signs packages itself; minisign must accept them, or the
  // update tests would only prove that our signer and verifier agree.
  Scratch s;
  auto key = fakeworld::demo_signing_key();
  const auto file = s.write("pkg.tar.gz", "world package");
  const auto pub = s.write("world.pub", core::base64::decode(key.public_key_base64()).value());
  for (bool legacy : {false, true}) {
    s.write("pkg.tar.gz.minisig", key.sign("world package", "timestamp:0\tfile:pkg.tar.gz", legacy));
    updtest::run_tool("minisign", {"-V", "-q", "-p", pub.string(), "-m", file.string()});
  }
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
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+"})
    EXPECT_FALSE(platform::parse_semver(bad)) << bad;
}

}  // namespace
