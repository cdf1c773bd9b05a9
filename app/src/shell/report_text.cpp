/*
 * UTF-8 checks and conversions built on one decoder, utf8_sequence_length, which accepts only
 * shortest forms, no surrogates and nothing above U+10FFFF. is_valid_utf8 walks the text sequence
 * by sequence. decode_lossy copies valid sequences and writes one U+FFFD for each run it skips.
 * char_count and first_chars count lead bytes, so they rely on valid input.
 */
#include "shell/report_text.hpp"

namespace shell::report_text {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s (0 when none).
std::size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (s.size() < 2) return 0;
    // E0 needs a second byte of A0 or more, since lower ones give overlong forms. ED stops at 9F
    // because ED A0 onward would encode surrogates.
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (b(1) < lo || b(1) > hi) return 0;
    return cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (s.size() < 2) return 0;
    // F0 needs 90 or more to avoid overlong forms. F4 stops at 8F so the value stays at or below
    // U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (b(1) < lo || b(1) > hi) return 0;
    return cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = utf8_sequence_length(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t n = utf8_sequence_length(s);
    if (n > 0) {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
      continue;
    }
    // Skip the lead byte and the continuation bytes that were still valid.
    std::size_t skip = 1;
    unsigned char c = static_cast<unsigned char>(s[0]);
    std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
    while (skip < want && skip < s.size()) {
      std::string_view probe = s.substr(0, skip + 1);
      // A prefix stays a valid start when completing it could still succeed.
      std::string padded(probe);
      padded.append(want - probe.size(), static_cast<char>(0x80));
      // For E2 82 41, skip becomes 2: E2 82 padded with 80 is valid, but E2 82 41 is not. One
      // U+FFFD then replaces E2 82, and the 41 is kept.
      if (utf8_sequence_length(padded) == 0) break;
      ++skip;
    }
    out.append("\xEF\xBF\xBD");
    s.remove_prefix(skip);
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t max_chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == max_chars) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

}  // namespace shell::report_text
