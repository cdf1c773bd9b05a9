#include "core/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace core::utf8 {
namespace {

// One step of the decoder: the length of the sequence at the front and
// whether it is a valid character. An invalid step covers one maximal
// invalid subpart: the lead byte and the continuation bytes that were still
// acceptable when the sequence broke off.
struct Step {
  std::size_t len;
  bool valid;
};

Step next_step(std::string_view s, std::size_t i) {
  auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) return {1, true};

  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;       // overlong
    else if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;       // overlong
    else if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};  // stray continuation, C0/C1 overlong lead, F5..FF
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= s.size()) return {len, false};
    auto c = static_cast<std::uint8_t>(s[i + len]);
    std::uint8_t l = k == 0 ? lo : 0x80;
    std::uint8_t h = k == 0 ? hi : 0xBF;
    if (c < l || c > h) return {len, false};
    ++len;
  }
  return {len, true};
}

bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Step st = next_step(bytes, i);
    if (!st.valid) return false;
    i += st.len;
  }
  return true;
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Step st = next_step(bytes, i);
    if (st.valid) out.append(bytes.substr(i, st.len));
    else append(out, kReplacement);
    i += st.len;
  }
  return out;
}

std::size_t count_chars(std::string_view bytes) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < bytes.size(); ++n) i += next_step(bytes, i).len;
  return n;
}

std::string first_chars(std::string_view bytes, std::size_t n) {
  if (!is_valid(bytes)) return first_chars(decode_lossy(bytes), n);
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < bytes.size(); ++k) i += next_step(bytes, i).len;
  return std::string(bytes.substr(0, i));
}

std::string last_chars(std::string_view bytes, std::size_t n) {
  if (!is_valid(bytes)) return last_chars(decode_lossy(bytes), n);
  // In valid text every byte that is not a continuation byte starts a character.
  std::size_t i = bytes.size();
  for (std::size_t k = 0; k < n && i > 0; ++k) {
    do --i;
    while (i > 0 && is_continuation(bytes[i]));
  }
  return std::string(bytes.substr(i));
}

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the white-space character that starts at i, or 0.
std::size_t white_at_front(std::string_view s, std::size_t i) {
  Step st = next_step(s, i);
  if (!st.valid) return 0;
  char32_t c;
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  switch (st.len) {
    case 1: c = b(0); break;
    case 2: c = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: return 0;  // no four-byte character is white space
  }
  return is_white_space(c) ? st.len : 0;
}

// Length of the white-space character that ends at `end`, or 0. White space
// is at most three bytes long and always starts with a lead byte, which can
// never be the tail of another sequence, so checking the candidate lengths
// directly agrees with decoding from the front.
std::size_t white_at_back(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t start = end - len;
    if (is_continuation(s[start])) continue;
    std::size_t w = white_at_front(s.substr(0, end), start);
    return w == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t w = white_at_front(text.substr(0, end), begin);
    if (w == 0) break;
    begin += w;
  }
  while (end > begin) {
    std::size_t w = white_at_back(text.substr(begin), end - begin);
    if (w == 0) break;
    end -= w;
  }
  return text.substr(begin, end - begin);
}

void append(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}


namespace {

// Code points that would be invisible or reorder text in a message; Rust's
// Debug escapes these too (the full table is larger, this covers the usual ones).
bool invisible(std::uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      continue;
    }
    if (c >= 0xC2 && c <= 0xEF && i + 1 < s.size()) {
      // Two- and three-byte sequences are where the invisible ones live.
      std::size_t n = c < 0xE0 ? 2 : 3;
      if (i + n <= s.size()) {
        std::uint32_t cp = c & (n == 2 ? 0x1F : 0x0F);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (invisible(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
          i += n - 1;
          continue;
        }
      }
    }
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

}  // namespace core::utf8
