/*
 * Converts between the position-carrying Node tree and nlohmann's two JSON types, and renders
 * nodes and floats in the wording the error texts use. to_node walks an nlohmann value recursively
 * through build, which applies the same depth limit as the parser and reports failure as a bool;
 * from_nlohmann turns that failure into an Error without a position. back rebuilds nlohmann values
 * from a Node, and describe, with float_text for floats, names a found value for the error
 * builders.
 */
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/json_node.hpp"
#include "core/utf8.hpp"

namespace core::json {

std::string Error::text() const {
  if (!at.known()) return message;
  return fmt::format("{} at line {} column {}", message, at.line, at.column);
}

// Searches from the back so that with repeated keys the last member wins; an absent key, or a node
// with no members, gives nullptr.
const Node* Node::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

std::string float_text(double value) {
  char buf[64];
  // Gives the shortest round-trip scientific text, e.g. 1000.0 becomes "1e+03" and 1.5 becomes
  // "1.5e+00"; infinities and NaNs come out as words and are returned as they are.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci == "inf" || sci == "-inf" || sci == "nan" || sci == "-nan") return std::string(sci);

  // Spread "d.ddde±x" out into plain digits, as Rust prints floats.
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the sign, so "+03" gives 3 and "-07" gives -7.
  int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  long point = exp + 1;  // digits before the decimal point
  auto n = static_cast<long>(digits.size());
  // Traces: "1e+03" gives digits "1" and point 4, so "1", three zeros and ".0" make "1000.0";
  // "1e-07" gives point -6, so "0.", six zeros and "1"; "1.5e+00" splits "15" at point 1 into
  // "1.5"; "-0e+00" gives "-0.0".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

namespace {

// Fills out in place and returns false once nesting is too deep; positions stay unknown because
// nlohmann values carry none.
template <class J>
bool build(const J& v, Node& out, std::size_t depth) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::boolean:
      out.kind = Kind::Bool;
      out.boolean = v.template get<bool>();
      return true;
    case T::number_unsigned:
      out.kind = Kind::Number;
      out.number.form = Number::Form::Unsigned;
      out.number.u = v.template get<std::uint64_t>();
      out.number.text = std::to_string(out.number.u);
      return true;
    // Non-negative signed integers are stored as Unsigned so that the forms match what the parser
    // produces for the same text.
    case T::number_integer: {
      auto i = v.template get<std::int64_t>();
      out.kind = Kind::Number;
      if (i >= 0) {
        out.number.form = Number::Form::Unsigned;
        out.number.u = static_cast<std::uint64_t>(i);
      } else {
        out.number.form = Number::Form::Signed;
        out.number.i = i;
      }
      out.number.text = std::to_string(i);
      return true;
    }
    case T::number_float:
      out.kind = Kind::Number;
      out.number.form = Number::Form::Float;
      out.number.f = v.template get<double>();
      // dump gives nlohmann's own rendering of the double, since these values have no source text.
      out.number.text = v.dump();
      return true;
    case T::string:
      out.kind = Kind::String;
      out.string = v.template get_ref<const std::string&>();
      return true;
    case T::array:
      // Same test as the parser's enter: with the root at depth 0, the 128th nested container is
      // refused.
      if (depth + 1 >= kMaxDepth) return false;
      out.kind = Kind::Array;
      out.items.reserve(v.size());
      for (const auto& item : v) {
        // The child is appended first and filled in place; on failure the partial tree is dropped
        // by from_nlohmann.
        if (!build(item, out.items.emplace_back(), depth + 1)) return false;
      }
      return true;
    case T::object:
      if (depth + 1 >= kMaxDepth) return false;
      out.kind = Kind::Object;
      out.members.reserve(v.size());
      // Iteration follows nlohmann's order: sorted by key for json, insertion order for
      // ordered_json.
      for (auto it = v.begin(); it != v.end(); ++it) {
        Member& m = out.members.emplace_back();
        m.key = it.key();
        if (!build(it.value(), m.value, depth + 1)) return false;
      }
      return true;
    default:  // null, discarded, binary
      out.kind = Kind::Null;
      return true;
  }
}

template <class J>
std::expected<Node, Error> from_nlohmann(const J& value) {
  Node out;
  if (!build(value, out, 0)) return std::unexpected(Error{"recursion limit exceeded", {}});
  return out;
}

template <class J>
J back(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return J(nullptr);
    case Kind::Bool: return J(n.boolean);
    case Kind::Number:
      switch (n.number.form) {
        case Number::Form::Unsigned: return J(n.number.u);
        case Number::Form::Signed: return J(n.number.i);
        case Number::Form::Float: return J(n.number.f);
      }
      // Reached only if form holds a value outside the enumeration.
      return J(nullptr);
    case Kind::String: return J(n.string);
    case Kind::Array: {
      J out = J::array();
      for (const Node& item : n.items) out.push_back(back<J>(item));
      return out;
    }
    case Kind::Object: {
      J out = J::object();
      // operator[] overwrites an earlier entry for the same key, so for repeated keys the last
      // value is kept.
      for (const Member& m : n.members) out[m.key] = back<J>(m.value);
      return out;
    }
  }
  return J(nullptr);
}

}  // namespace

std::expected<Node, Error> to_node(const nlohmann::json& value) { return from_nlohmann(value); }
std::expected<Node, Error> to_node(const nlohmann::ordered_json& value) { return from_nlohmann(value); }

nlohmann::json to_json(const Node& node) { return back<nlohmann::json>(node); }
nlohmann::ordered_json to_ordered_json(const Node& node) { return back<nlohmann::ordered_json>(node); }

std::string describe(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number:
      switch (n.number.form) {
        case Number::Form::Unsigned: return fmt::format("integer `{}`", n.number.u);
        case Number::Form::Signed: return fmt::format("integer `{}`", n.number.i);
        case Number::Form::Float: return fmt::format("floating point `{}`", float_text(n.number.f));
      }
      break;
    case Kind::String: return "string " + utf8::debug_quoted(n.string);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only if kind or form holds a value outside its enumeration.
  return "value";
}

}  // namespace core::json
