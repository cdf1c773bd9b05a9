/*
 * Builds the decoder's error values, each pairing a serde_json-style message with the position to
 * report. Type and value mismatches go through spot, so containers point at their opening bracket
 * and scalars at their last byte. The other builders pick a node's end, a key's closing quote or a
 * position given by the caller.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.hpp"

namespace core::json {
namespace {

// Scalars are reported where they end (as serde_json does); arrays and objects
// where they open, which is easier to find than their far end.
Position spot(const Node& n) {
  return n.kind == Kind::Array || n.kind == Kind::Object ? n.begin : n.end;
}

}  // namespace

Error invalid_type(const Node& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(found), expected), spot(found)};
}

Error invalid_value(const Node& found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(found), expected), spot(found)};
}

Error error_at(const Node& node, std::string message) { return {std::move(message), node.end}; }

// With three or more names, the join puts "`, `" between them inside the outer backticks, so a, b,
// c gives "expected one of `a`, `b`, `c`".
Error unknown_variant(const Node& found, const std::vector<std::string_view>& variants) {
  std::string msg = fmt::format("unknown variant `{}`, ", found.string);
  if (variants.empty()) {
    msg += "there are no variants";
  } else if (variants.size() == 1) {
    msg += fmt::format("expected `{}`", variants[0]);
  } else if (variants.size() == 2) {
    msg += fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
  } else {
    msg += fmt::format("expected one of `{}`", fmt::join(variants, "`, `"));
  }
  return {std::move(msg), found.end};
}

namespace detail {

Error missing_field(const Node& object, std::string_view key) {
  // Reported at the object's last byte, its closing brace, because the field is absent from the
  // object as a whole.
  return {fmt::format("missing field `{}`", key), object.end};
}

Error duplicate_field(const Member& member) {
  return {fmt::format("duplicate field `{}`", member.key), member.key_end};
}

Error invalid_length(std::size_t length, std::string_view expected, Position at) {
  return {fmt::format("invalid length {}, expected {}", length, expected), at};
}

std::string record_length_text(std::string_view name, std::size_t fields) {
  // The count decides the plural: name X with 1 gives "X with 1 element", and with 3 gives "X with
  // 3 elements".
  return fmt::format("{} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

}  // namespace detail
}  // namespace core::json
