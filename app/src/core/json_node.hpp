// The parsed form of a JSON document that keeps what nlohmann's tree loses:
// where each value and key stood (line and byte column, both 1-based), every
// member of an object in document order including repeated keys, and the
// source text of each number. The strict record decoder (json.hpp) reads
// from this tree so that its errors can name the spot that failed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::json {

// Arrays and objects may nest this deep minus one; deeper input is refused so
// that neither the parser nor the decoder can exhaust the stack.
inline constexpr std::size_t kMaxDepth = 128;

struct Position {
  std::size_t line = 0;  // 0: unknown (values that did not come from text)
  std::size_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

// A decoding failure: the message and, when known, where it happened.
struct Error {
  std::string message;
  Position at;
  // "<message> at line L column C", or just the message without a position.
  std::string text() const;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Number {
  // Unsigned: a non-negative integer that fits 64 bits. Signed: a negative
  // integer that fits 64 bits. Float: anything with a fraction or an exponent,
  // an integer beyond 64 bits, and "-0".
  enum class Form { Unsigned, Signed, Float };
  Form form = Form::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;  // as written in the source
};

struct Member;

struct Node {
  Kind kind = Kind::Null;
  Position begin;  // first byte of the value
  Position end;    // last byte of the value
  bool boolean = false;
  Number number;
  std::string string;
  std::vector<Node> items;      // Array
  std::vector<Member> members;  // Object, in document order, repeats kept

  // The value of the last member with this key (the one a plain JSON object
  // would keep), or nullptr.
  const Node* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Position key_begin;  // opening quote
  Position key_end;    // closing quote
  Node value;
};

// Exactly one JSON value in UTF-8, optionally surrounded by white space.
std::expected<Node, std::string> parse(std::string_view text);
std::expected<Node, Error> parse_document(std::string_view text);

// Trees built from nlohmann values carry no positions. Deeper than kMaxDepth
// fails with "recursion limit exceeded".
std::expected<Node, Error> to_node(const nlohmann::json& value);
std::expected<Node, Error> to_node(const nlohmann::ordered_json& value);

// Back to nlohmann values; for a repeated key the last value wins, as it does
// when nlohmann parses the same text.
nlohmann::json to_json(const Node& node);
nlohmann::ordered_json to_ordered_json(const Node& node);

// What was found, worded the way the error texts name it: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe(const Node& node);

// A float as the error texts show it: plain decimal digits, never an exponent,
// always with a decimal point ("1000.0", "0.0000001", "-0.0").
std::string float_text(double value);

}  // namespace core::json
