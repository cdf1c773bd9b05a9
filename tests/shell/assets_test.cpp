/*
 * Checks the embedded asset set against the unpacked files in the test data's dist folder. It
 * covers exact key lookup, that every stored entry decompresses to the file's bytes and recorded
 * size, and that script hashes and the content security policy follow from those bytes. It also
 * covers that pages carrying the style placeholder get a fresh nonce named in style-src, and that
 * MIME types are chosen by extension. Digests are recomputed with a separate library, libgcrypt on
 * Windows and OpenSSL elsewhere. Each test builds its own AssetSet from embedded_assets, so no
 * state passes between tests.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>

#include <wincrypt.h>

#include <gcrypt.h>
#else
#include <openssl/evp.h>
#endif

#include <fstream>
#include <regex>
#include <sstream>

#include "core/base64.hpp"

#include "shell/assets.hpp"

namespace {

// Root of the unpacked asset tree; entry keys such as "/assets/main.js" carry their own leading
// slash and are appended directly.
const std::string kDist = TESTDATA_DIR "/shell/dist";

// Reads in binary so line endings are compared untranslated; a file that cannot be opened yields
// an empty string, which then fails the comparison instead of throwing.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Independent of the build tool: another library's digest and base64 of
// the bytes (the launcher's own digests come from BCrypt on Windows).
std::string hash_source(const std::string& bytes) {
#ifdef _WIN32
  // libgcrypt must be initialised by this call before any other use; a null argument asks for no
  // minimum version.
  gcry_check_version(nullptr);
  // 32 bytes is the SHA-256 digest length; its base64 is 44 characters, well within the 128-byte
  // buffer.
  unsigned char md[32];
  gcry_md_hash_buffer(GCRY_MD_SHA256, md, bytes.data(), bytes.size());
  char b64[128];
  DWORD n = sizeof b64;
  ::CryptBinaryToStringA(md, sizeof md, CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, b64, &n);
  // n now holds the characters written, without the terminator; NOCRLF keeps the base64 on one
  // line, as a policy source must be.
  return "'sha256-" + std::string(b64, n) + "'";
#else
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[128];
  // EVP_EncodeBlock answers the output length without the NUL it also writes, 44 for a 32-byte
  // digest.
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
#endif
}

shell::AssetSet assets() { return shell::AssetSet(shell::embedded_assets()); }

// Keys are case-sensitive, need the leading slash, and get no trailing-slash, extension, index or
// directory fallback.
TEST(Assets, LookupIsExact) {
  struct Case {
    const char* key;
    bool found;
  };
  const Case cases[] = {
      {"/index.html", true},   {"/assets/main.js", true}, {"/INDEX.HTML", false}, {"index.html", false},
      {"/index.html/", false}, {"/index.htm", false},     {"/", false},           {"", false},
      {"/missing.txt", false}, {"/assets/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(assets().get(c.key).has_value(), c.found) << c.key;
}

// plain_size is stored apart from the compressed bytes, so the test checks both that it matches
// the decoded length and that the decoded bytes match the disk.
TEST(Assets, EveryEntryDecodesToTheFileOnDisk) {
  auto set = assets();
  ASSERT_FALSE(set.entries().empty());
  for (const auto& e : set.entries()) {
    auto plain = set.get(e.key);
    ASSERT_TRUE(plain) << e.key;
    EXPECT_EQ(plain->size(), e.plain_size) << e.key;
    EXPECT_EQ(*plain, read(kDist + std::string(e.key))) << e.key;
  }
}

TEST(Assets, ScriptHashesFollowTheFileBytes) {
  auto set = assets();
  std::string main_hash = hash_source(read(kDist + "/assets/main.js"));
  // Vector equality also checks order: for the bridge page the external script's hash comes first,
  // then the inline one.
  EXPECT_EQ(set.script_hashes("/index.html"), std::vector<std::string>{main_hash});
  // The bridge page's one inline script, exactly as written between its tags.
  EXPECT_EQ(set.script_hashes("/bridge-test.html"),
            (std::vector<std::string>{main_hash, hash_source("window.hashedInlineRan = true;")}));
  std::string csp = shell::content_security_policy_for(set, "/index.html");
  // The policy is the fixed base followed by a script-src of 'self' and the page's hashes, each
  // separated by a space.
  EXPECT_EQ(csp, std::string(shell::kContentSecurityPolicy) + "; script-src 'self' " + main_hash);
}

TEST(Assets, StyleNonceIsFreshPerRequestAndNamedInStyleSrc) {
  auto set = assets();
  std::vector<std::string> seen;
  // Two requests for the same page, so the nonces can be compared afterwards.
  for (int i = 0; i < 2; ++i) {
    auto page = shell::serve_asset(set, "/nonce-test.html");
    ASSERT_EQ(page.status, 200);
    std::smatch in_page, in_policy;
    ASSERT_TRUE(std::regex_search(page.body, in_page, std::regex(R"re(<style nonce="([^"]*)">)re"))) << page.body;
    // Group 1 takes whatever sources precede the nonce in style-src, group 2 the nonce itself,
    // which must equal the attribute value in the page.
    ASSERT_TRUE(std::regex_search(page.csp, in_policy, std::regex(R"re(style-src ([^;]*)'nonce-([^']*)')re")))
        << page.csp;
    EXPECT_EQ(in_page[1], in_policy[2]);
    EXPECT_EQ(in_policy[1], "'self' 'unsafe-inline' ");
    // The nonce is base64 of 16 bytes.
    auto raw = core::base64::decode(in_page[1].str());
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 16u);
    // Every placeholder in the page is replaced, not only the first.
    EXPECT_EQ(page.body.find(shell::kStyleNoncePlaceholder), std::string::npos);
    // The script hashes are still there after the style nonce.
    EXPECT_TRUE(page.csp.ends_with(shell::content_security_policy_for(set, "/nonce-test.html").substr(
        std::string(shell::kContentSecurityPolicy).size())))
        << page.csp;
    seen.push_back(in_page[1]);
  }
  // A nonce reused between requests would fail here.
  EXPECT_NE(seen[0], seen[1]);

  // A page without the placeholder keeps the plain policy, so its inline styles still apply.
  auto index = shell::serve_asset(set, "/index.html");
  EXPECT_EQ(index.csp, shell::content_security_policy_for(set, "/index.html"));
  EXPECT_EQ(index.csp.find("nonce"), std::string::npos);
  // An unknown key is answered with 404 rather than an empty page.
  EXPECT_EQ(shell::serve_asset(set, "/missing.html").status, 404);
}

// fill_style_nonce rewrites only nonce values inside complete <style> start tags. This holds for
// any letter case, for either quote, for every such tag, and past a '>' inside another attribute's
// value. It answers whether anything was filled and leaves the text unchanged when not.
TEST(Assets, StyleNonceFillsOnlyStyleStartTags) {
  struct Case {
    std::string html;
    std::string expected;
    bool filled;
  };
  const Case cases[] = {
      {R"(<style nonce="{{style_nonce}}">a{}</style>)", R"(<style nonce="N0">a{}</style>)", true},
      {R"(<STYLE media="a>b" Nonce='{{style_nonce}}'>)", R"(<STYLE media="a>b" Nonce='N0'>)", true},
      {R"(<style nonce="{{style_nonce}}"></style><style nonce="{{style_nonce}}">)",
       R"(<style nonce="N0"></style><style nonce="N0">)", true},
      // Inline scripts keep their bytes (their hashes are fixed); other text too.
      {R"(<script>const n = "{{style_nonce}}";</script>)", R"(<script>const n = "{{style_nonce}}";</script>)", false},
      {R"(<style>a{}</style><p>{{style_nonce}}</p>)", R"(<style>a{}</style><p>{{style_nonce}}</p>)", false},
      {R"(<styles nonce="{{style_nonce}}">)", R"(<styles nonce="{{style_nonce}}">)", false},
      {R"(<style nonce="{{style_nonce)", R"(<style nonce="{{style_nonce)", false},
  };
  for (const auto& c : cases) {
    std::string html = c.html;
    EXPECT_EQ(shell::fill_style_nonce(html, "N0"), c.filled) << c.html;
    EXPECT_EQ(html, c.expected);
  }
}

TEST(Assets, CorruptStreamsDoNotDecode) {
  const auto& e = assets().entries().front();
  EXPECT_TRUE(shell::brotli_decode(e.data, e.stored_size, e.plain_size));
  // Halving the stored size cuts the stream short; the decoder must refuse it rather than return
  // partial output.
  EXPECT_FALSE(shell::brotli_decode(e.data, e.stored_size / 2, e.plain_size)) << "truncated";
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(shell::brotli_decode(junk, sizeof junk, 0));
}

// The type follows the last extension of the final path segment only, so a dot in a folder name,
// as in "/dir.d/file", gives the octet-stream fallback.
TEST(Assets, MimeTypes) {
  struct Case {
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-C4U_o9_1.js", "text/javascript; charset=utf-8"},
      {"/assets/index.css", "text/css; charset=utf-8"},
      {"/art/bg.webp", "image/webp"},
      {"/fonts/inter.ttf", "font/ttf"},
      {"/skins/templates/manifest.json", "application/json"},
      {"/branding/logo.png", "image/png"},
      {"/fonts/OFL-inter.txt", "text/plain; charset=utf-8"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::mime_type_for(c.key), c.type) << c.key;
}

}  // namespace
