#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "shell/assets.hpp"

namespace {

const std::string kDist = TESTDATA_DIR "/shell/dist";

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Independent of the build tool: OpenSSL digest and base64 of the bytes.
std::string hash_source(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[128];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

shell::AssetSet assets() { return shell::AssetSet(shell::embedded_assets()); }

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
  EXPECT_EQ(set.script_hashes("/index.html"), std::vector<std::string>{main_hash});
  // The bridge page's one inline script, exactly as written between its tags.
  EXPECT_EQ(set.script_hashes("/bridge-test.html"),
            (std::vector<std::string>{main_hash, hash_source("window.hashedInlineRan = true;")}));
  std::string csp = shell::content_security_policy_for(set, "/index.html");
  EXPECT_EQ(csp, std::string(shell::kContentSecurityPolicy) + "; script-src 'self' " + main_hash);
}

TEST(Assets, CorruptStreamsDoNotDecode) {
  const auto& e = assets().entries().front();
  EXPECT_TRUE(shell::brotli_decode(e.data, e.stored_size, e.plain_size));
  EXPECT_FALSE(shell::brotli_decode(e.data, e.stored_size / 2, e.plain_size)) << "truncated";
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_FALSE(shell::brotli_decode(junk, sizeof junk, 0));
}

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
