// A small recursive-descent JSON parser that records positions, keeps
// repeated keys and number texts, and words its errors the way serde_json
// does (the launcher's texts embed them).
#include <charconv>
#include <system_error>

#include "core/json_node.hpp"

namespace core::json {
namespace {

// Wrapping the Error in its own type lets parse_document catch just the parser's failures.
struct Failure {
  Error error;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex character, which hex4 reports as "invalid escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Receives code points only from escape, which refuses unpaired surrogates and combines pairs, so
// cp is at most 0x10FFFF and four bytes suffice.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i] (a byte >= 0x80),
// or 0. Overlong forms, surrogates and values above U+10FFFF are refused.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Bytes past the end read as 0, which fails every continuation test, so a sequence cut off by
  // the end of input also gives 0.
  auto byte = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  auto cont = [&](std::size_t k) { return (byte(k) & 0xC0) == 0x80; };
  unsigned b0 = byte(0);
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned b1 = byte(1);
    // Lead bytes C0, C1 and F5 and above match no branch and fall through to 0.
    if (b0 == 0xE0 && b1 < 0xA0) return 0;
    if (b0 == 0xED && b1 > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned b1 = byte(1);
    if (b0 == 0xF0 && b1 < 0x90) return 0;
    if (b0 == 0xF4 && b1 > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Parses one value, then allows only white space after it; "1 2" fails with "trailing
  // characters" at the 2.
  Node document() {
    Node root;
    value(root);
    skip_ws();
    if (i_ < s_.size()) fail_at(i_, "trailing characters");
    return root;
  }

 private:
  std::string_view s_;
  // Index of the next unread byte.
  std::size_t i_ = 0;
  // Current 1-based line, advanced only in skip_ws.
  std::size_t line_ = 1;
  // Index of the first byte of the current line; pos subtracts it to get a column.
  std::size_t line_start_ = 0;
  // Open containers; enter increments it and each closing path decrements it.
  std::size_t depth_ = 0;

  // Raw newlines occur only in white space (a string refuses them), so the
  // line is tracked there and every other position is on the current line.
  Position pos(std::size_t at) const { return {line_, at - line_start_ + 1}; }

  [[noreturn]] void fail_at(std::size_t at, std::string message) const {
    throw Failure{Error{std::move(message), pos(at)}};
  }
  // At the end of input the position is that of the last byte (column 0 when
  // the input is empty or ends with a line break).
  [[noreturn]] void fail_eof(std::string message) const {
    // For "[1" this is column 2, the "1".
    throw Failure{Error{std::move(message), Position{line_, s_.size() - line_start_}}};
  }

  // Only space, tab, CR and LF count as white space, as JSON defines it.
  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  void value(Node& out) {
    skip_ws();
    if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
    // Every branch below leaves i_ just past the value, so pos(i_ - 1) after the switch is its
    // last byte.
    out.begin = pos(i_);
    switch (s_[i_]) {
      case '{':
        object(out);
        break;
      case '[':
        array(out);
        break;
      case '"':
        out.kind = Kind::String;
        string(out.string);
        break;
      case 't':
        literal("true");
        out.kind = Kind::Bool;
        out.boolean = true;
        break;
      case 'f':
        literal("false");
        out.kind = Kind::Bool;
        out.boolean = false;
        break;
      case 'n':
        literal("null");
        out.kind = Kind::Null;
        break;
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) {
          number(out);
          break;
        }
        fail_at(i_, "expected value");
    }
    // A container may span lines, but its closing bracket is on the current line, so this position
    // is still right.
    out.end = pos(i_ - 1);
  }

  // Matches byte by byte, so "tru" at the end is an EOF error and "trux" fails at the x.
  void literal(std::string_view word) {
    for (char c : word) {
      if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
      if (s_[i_] != c) fail_at(i_, "expected ident");
      ++i_;
    }
  }

  void enter() {
    // Counting on entry makes the root container depth 1, so the 128th nested container fails; a
    // throw leaves depth_ unrestored, but the parser is then abandoned.
    if (++depth_ >= kMaxDepth) fail_at(i_, "recursion limit exceeded");
  }

  void object(Node& out) {
    enter();
    out.kind = Kind::Object;
    // The checks after each step guarantee that s_[i_] is in range at the top of the loop.
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
    if (s_[i_] == '}') {
      ++i_;
      --depth_;
      return;
    }
    for (;;) {
      if (s_[i_] != '"') fail_at(i_, "key must be a string");
      // m stays valid because only the value call below runs before the next emplace, and it
      // appends to m.value rather than out.members.
      Member& m = out.members.emplace_back();
      m.key_begin = pos(i_);
      string(m.key);
      m.key_end = pos(i_ - 1);
      skip_ws();
      if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
      if (s_[i_] != ':') fail_at(i_, "expected `:`");
      ++i_;
      value(m.value);
      skip_ws();
      if (i_ >= s_.size()) fail_eof("EOF while parsing an object");
      if (s_[i_] == '}') break;
      if (s_[i_] != ',') fail_at(i_, "expected `,` or `}`");
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
      // Gives the specific "trailing comma" instead of the loop's "key must be a string".
      if (s_[i_] == '}') fail_at(i_, "trailing comma");
    }
    ++i_;
    --depth_;
  }

  void array(Node& out) {
    enter();
    out.kind = Kind::Array;
    ++i_;
    skip_ws();
    if (i_ >= s_.size()) fail_eof("EOF while parsing a list");
    if (s_[i_] == ']') {
      ++i_;
      --depth_;
      return;
    }
    for (;;) {
      // Each item is appended first and filled in place.
      value(out.items.emplace_back());
      skip_ws();
      if (i_ >= s_.size()) fail_eof("EOF while parsing a list");
      if (s_[i_] == ']') break;
      if (s_[i_] != ',') fail_at(i_, "expected `,` or `]`");
      ++i_;
      skip_ws();
      if (i_ >= s_.size()) fail_eof("EOF while parsing a value");
      if (s_[i_] == ']') fail_at(i_, "trailing comma");
    }
    ++i_;
    --depth_;
  }

  // Reads a string starting at its opening quote; leaves i_ after the closing one.
  void string(std::string& out) {
    ++i_;
    for (;;) {
      // Copies runs of plain ASCII at once; the scan stops at a quote, a backslash, a control byte
      // or any byte from 0x80 up.
      std::size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        escape(out);
      } else if (c < 0x20) {
        fail_at(i_, "control character (\\u0000-\\u001F) found while parsing a string");
      } else {
        // Non-ASCII bytes are copied only as whole well-formed UTF-8 sequences; the error points
        // at the lead byte.
        std::size_t n = utf8_length(s_, i_);
        if (n == 0) fail_at(i_, "invalid unicode code point");
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  // Accumulates exactly four hex digits, most significant first, so "00e9" gives 0xE9.
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
      int h = hex_value(s_[i_]);
      if (h < 0) fail_at(i_, "invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++i_;
    }
    return v;
  }

  void escape(std::string& out) {
    // Entered at the backslash; after the read below, i_ - 1 is the escape letter, which the
    // default branch reports.
    ++i_;
    if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail_at(i_ - 1, "invalid escape");
    }
    std::uint32_t cp = hex4();
    // A trailing-half code point standing alone is refused.
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at(i_ - 1, "lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (i_ >= s_.size()) fail_eof("EOF while parsing a string");
        if (s_[i_] != want) fail_at(i_, "unexpected end of hex escape");
        ++i_;
      }
      std::uint32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail_at(i_ - 1, "lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
  }

  // Requires at least one digit at at, then advances at past the whole run.
  void digits_after(std::size_t& at) {
    if (at >= s_.size()) {
      i_ = at;
      fail_eof("EOF while parsing a value");
    }
    if (!is_digit(s_[at])) fail_at(at, "invalid number");
    while (at < s_.size() && is_digit(s_[at])) ++at;
  }

  void number(Node& out) {
    out.kind = Kind::Number;
    std::size_t start = i_;
    std::size_t at = i_;
    bool negative = s_[at] == '-';
    if (negative) ++at;
    if (at >= s_.size()) fail_eof("EOF while parsing a value");
    // A leading 0 must stand alone, so "01" fails at the 1 while "0" and "-0" are accepted.
    if (s_[at] == '0') {
      ++at;
      if (at < s_.size() && is_digit(s_[at])) fail_at(at, "invalid number");
    } else {
      digits_after(at);
    }
    // int_end ends the integer part and exp_at the fraction (equal to at when there is no
    // exponent); the range estimate below relies on both.
    std::size_t int_end = at;
    bool is_float = false;
    if (at < s_.size() && s_[at] == '.') {
      is_float = true;
      ++at;
      digits_after(at);
    }
    std::size_t exp_at = at;
    if (at < s_.size() && (s_[at] == 'e' || s_[at] == 'E')) {
      is_float = true;
      ++at;
      if (at < s_.size() && (s_[at] == '+' || s_[at] == '-')) ++at;
      digits_after(at);
    }
    i_ = at;
    Number& n = out.number;
    // The text keeps sign, fraction and exponent exactly as written.
    n.text.assign(s_.substr(start, at - start));

    if (!is_float) {
      std::uint64_t mag = 0;
      const char* first = s_.data() + start + (negative ? 1 : 0);
      // Parses only the magnitude; a value beyond 2^64 - 1 sets ec, and the number falls through
      // to the Float form.
      auto [ptr, ec] = std::from_chars(first, s_.data() + int_end, mag);
      if (ec == std::errc{} && ptr == s_.data() + int_end) {
        if (!negative) {
          n.form = Number::Form::Unsigned;
          n.u = mag;
          return;
        }
        // serde_json reads "-0" as the float -0.0; do the same.
        if (mag != 0 && mag <= std::uint64_t{1} << 63) {
          n.form = Number::Form::Signed;
          n.i = mag == std::uint64_t{1} << 63 ? INT64_MIN : -static_cast<std::int64_t>(mag);
          return;
        }
      }
    }

    n.form = Number::Form::Float;
    double d = 0;
    // Unlike the integer path, this reads the full text including sign, fraction and exponent.
    auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + at, d);
    if (ec == std::errc::result_out_of_range) {
      // Too small rounds to zero; too large is an error. The decimal order of
      // the first significant digit tells which one it was.
      long long order = 0;
      // The order is the power of ten of the first significant digit: "1e400" gives 0 + 400, an
      // error, while "0.001e-400" gives -3 - 400 and rounds to signed zero.
      std::size_t k = start + (negative ? 1 : 0);
      if (s_[k] != '0') {
        order = static_cast<long long>(int_end - k) - 1;
      } else {
        std::size_t f = int_end + 1;
        while (f < exp_at && s_[f] == '0') ++f;
        order = -static_cast<long long>(f - int_end);
      }
      if (exp_at < at) {
        long long e = 0;
        std::size_t x = exp_at + 1;
        bool eneg = s_[x] == '-';
        if (s_[x] == '+' || s_[x] == '-') ++x;
        // The exponent is capped at a billion so that a long run of digits cannot overflow e.
        for (; x < at; ++x) e = std::min(e * 10 + (s_[x] - '0'), 1'000'000'000LL);
        order += eneg ? -e : e;
      }
      // Reported at the number's last byte.
      if (order >= 0) fail_at(at - 1, "number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || ptr != s_.data() + at) {
      // Any other parse failure, or text left unread by from_chars, is reported at the number's
      // first byte.
      fail_at(start, "invalid number");
    }
    n.f = d;
  }
};

}  // namespace

// Parser errors arrive as thrown Failure values; this returns them as the expected's error.
std::expected<Node, Error> parse_document(std::string_view text) {
  try {
    return Parser(text).document();
  } catch (Failure& f) {
    return std::unexpected(std::move(f.error));
  }
}

// Same parse, with the error flattened to its text, including the position when known.
std::expected<Node, std::string> parse(std::string_view text) {
  auto r = parse_document(text);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

}  // namespace core::json
