/*
 * Tests the base64 codec in both alphabets: known vectors, round trips of random bytes and of
 * every byte value, and strict decoding with exact error texts. The standard form needs its '='
 * padding, and the URL-safe form refuses any padding. Error texts give a rejected symbol as its
 * unsigned byte value in decimal, with a zero-based offset.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include "core/random.hpp"

namespace {

namespace b64 = core::base64;

// The URL-safe column drops the padding and writes '-' and '_' for '+' and '/'. "\xFB\xFF" is the
// vector that shows both changed letters.
TEST(Base64Test, KnownVectorsBothAlphabets) {
  struct Case {
    std::string bytes, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(b64::encode(c.bytes), c.standard);
    EXPECT_EQ(b64::encode_url(c.bytes), c.url);
    EXPECT_EQ(b64::decode(c.standard), c.bytes) << c.standard;
    EXPECT_EQ(b64::decode_url(c.url), c.bytes) << c.url;
  }
}

// Lengths 0 to 70 cover each remainder modulo 3 many times. The random input differs on each run,
// and the 256-byte string covers every byte value once.
TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t len = 0; len <= 70; ++len) {
    std::string bytes = core::random_bytes(len);
    EXPECT_EQ(b64::decode(b64::encode(bytes)), bytes);
    EXPECT_EQ(b64::decode_url(b64::encode_url(bytes)), bytes);
  }
  EXPECT_EQ(b64::decode(b64::encode(all)), all);
  EXPECT_EQ(b64::decode_url(b64::encode_url(all)), all);
}

struct Reject {
  std::string text;
  std::string error;
};

// A length of 2 or 3 modulo 4 reads as missing padding, but 1 modulo 4 is a length error. In
// "Zh==", 'h' is 33 (binary 100001), whose low four bits 0001 are not zero. Byte 195 is the first
// byte of the UTF-8 'é'.
TEST(Base64Test, StandardDecodingIsStrict) {
  const Reject cases[] = {
      {"Zg", "Invalid padding"},                          // padding missing
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},                         // padding short
      {"Zg==\n", "Invalid symbol 10, offset 4."},         // trailing line break
      {"Zm9v\nYmFy", "Invalid symbol 10, offset 4."},     // wrapped line
      {"Zm9v\r\nYmFy", "Invalid symbol 13, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9 v", "Invalid symbol 32, offset 3."},
      {"-_8=", "Invalid symbol 45, offset 0."},           // URL-safe letters
      {"data:image/png;base64,iVBO", "Invalid symbol 58, offset 4."},
      {"Zh==", "Invalid last symbol 104, offset 1."},     // unused bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},      // padding in the middle
      {"Zm=v", "Invalid symbol 61, offset 2."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      {"Zm9v\xC3\xA9", "Invalid symbol 195, offset 4."},
  };
  for (const auto& c : cases) {
    auto r = b64::decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// Any '=' counts as bad padding here. A length of 1 modulo 4 is still a length error.
TEST(Base64Test, UrlSafeDecodingIsStrict) {
  const Reject cases[] = {
      {"Zg==", "Invalid padding"},
      {"Zm8=", "Invalid padding"},
      {"+/8", "Invalid symbol 43, offset 0."},
      {"Zm9v.Ym", "Invalid symbol 46, offset 4."},
      {"Zh", "Invalid last symbol 104, offset 1."},
      {"Z", "Invalid input length: 1"},
      {"Zm9v ", "Invalid symbol 32, offset 4."},
  };
  for (const auto& c : cases) {
    auto r = b64::decode_url(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
