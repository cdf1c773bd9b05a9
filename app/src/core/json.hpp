// The one strict record decoder every JSON record of the launcher goes
// through: configuration, command arguments, backend answers and game
// metadata. Its error texts follow serde_json's wording because the product's
// own messages embed them.
//
// A record is declared once and serves both ways:
//
//   struct AssetIndexRef { std::string id, sha1; std::uint64_t size = 0; std::string url; };
//   template <> struct core::json::Record<AssetIndexRef> {
//     static constexpr std::string_view name = "struct AssetIndexRef";
//     static constexpr auto fields = std::make_tuple(
//         core::json::required("id", &AssetIndexRef::id),
//         core::json::required("sha1", &AssetIndexRef::sha1),
//         core::json::with_default("size", &AssetIndexRef::size),
//         core::json::required("url", &AssetIndexRef::url));
//   };
//   auto r = core::json::decode<AssetIndexRef>(text);   // std::expected<AssetIndexRef, std::string>
//   nlohmann::ordered_json j = core::json::encode(*r);   // keys in declared order
//
// Rules: keys are compared exactly; keys a record does not list are skipped
// (and may repeat); a listed key given twice is an error; required keys must
// be there; null is accepted only where the member is a std::optional. A
// record may also be written as an array of its values in declared order,
// unless Record<T> says `static constexpr bool array_form = false;`.
//
// Other types: std::string, bool, fixed-width integers (strict ranges), double,
// float, std::vector, std::optional, std::map<std::string, T> (a repeated key
// keeps its last value), OrderedMap<T> (document order), nlohmann::json and
// nlohmann::ordered_json (any value), and anything with a Decoder<T> /
// Encoder<T> specialisation (untagged unions, enumerations).
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_node.hpp"

namespace core::json {

// Specialise with `name` ("struct X") and a tuple `fields` of the helpers below.
template <class T>
struct Record {};

// Specialise with `static std::expected<T, Error> decode(const Node&)`.
template <class T>
struct Decoder {};

// Specialise with `static nlohmann::ordered_json encode(const T&)`.
template <class T>
struct Encoder {};

// A map that keeps document order; a repeated key replaces the value in place.
template <class T>
using OrderedMap = std::vector<std::pair<std::string, T>>;

enum class Presence { Required, Default, Optional };

struct NoFallback {};

template <class C, class M, class D = NoFallback>
struct Field {
  std::string_view key;
  M C::*member;
  Presence presence;
  D fallback{};
  bool skip_none = false;

  // When encoding, leave the key out instead of writing null for an empty optional.
  constexpr Field skip_if_none() const {
    Field f = *this;
    f.skip_none = true;
    return f;
  }
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct is_ordered_map : std::false_type {};
template <class T>
struct is_ordered_map<std::vector<std::pair<std::string, T>>> : std::true_type {};
template <class T>
inline constexpr bool always_false = false;
}  // namespace detail

// A key that must be present; null is a type error.
template <class C, class M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
  return {key, member, Presence::Required};
}

// A key that may be missing: the member then keeps the value a default-
// constructed record gives it; null is a type error.
template <class C, class M>
constexpr Field<C, M> with_default(std::string_view key, M C::*member) {
  return {key, member, Presence::Default};
}

// As above with an explicit default (a value, or a function returning one).
template <class C, class M, class D>
constexpr Field<C, M, D> with_default(std::string_view key, M C::*member, D fallback) {
  return {key, member, Presence::Default, fallback};
}

// A std::optional member: missing and null both give none.
template <class C, class M>
constexpr Field<C, M> optional(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "optional fields need a std::optional member");
  return {key, member, Presence::Optional};
}

template <class T>
concept IsRecord = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields;
};

template <class T>
concept HasDecoder = requires(const Node& n) {
  { Decoder<T>::decode(n) } -> std::same_as<std::expected<T, Error>>;
};

template <class T>
concept HasEncoder = requires(const T& v) {
  { Encoder<T>::encode(v) } -> std::convertible_to<nlohmann::ordered_json>;
};

// --- error texts, for the decoder and for custom Decoder specialisations ---

// "invalid type: <found>, expected <expected>"
Error invalid_type(const Node& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
Error invalid_value(const Node& found, std::string_view expected);
// A message of the decoder's own at the end of the value it is about.
Error error_at(const Node& node, std::string message);
// "unknown variant `x`, expected one of `a`, `b`" (serde's wording for 0, 1, 2, more)
Error unknown_variant(const Node& found, const std::vector<std::string_view>& variants);

namespace detail {
Error missing_field(const Node& object, std::string_view key);
Error duplicate_field(const Member& member);
Error invalid_length(std::size_t length, std::string_view expected, Position at);
std::string record_length_text(std::string_view name, std::size_t fields);
}  // namespace detail

// What the error texts say was expected for a member of type T.
template <class T>
std::string expected_name() {
  if constexpr (detail::is_optional<T>::value) {
    return expected_name<typename T::value_type>();
  } else if constexpr (IsRecord<T>) {
    return std::string(Record<T>::name);
  } else if constexpr (requires { Decoder<T>::name; }) {
    return std::string(Decoder<T>::name);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (detail::is_string_map<T>::value || detail::is_ordered_map<T>::value) {
    return "a map";
  } else if constexpr (detail::is_vector<T>::value) {
    return "a sequence";
  } else {
    return "any valid JSON value";
  }
}

template <class T>
std::expected<T, Error> read(const Node& node);

namespace detail {

using Status = std::expected<void, Error>;

template <class T>
Status read_into(const Node& n, T& out);

template <class I>
Status read_integer(const Node& n, I& out) {
  if (n.kind != Kind::Number || n.number.form == Number::Form::Float) {
    return std::unexpected(invalid_type(n, expected_name<I>()));
  }
  if (n.number.form == Number::Form::Unsigned) {
    if (n.number.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
      return std::unexpected(invalid_value(n, expected_name<I>()));
    }
    out = static_cast<I>(n.number.u);
    return {};
  }
  if constexpr (std::is_signed_v<I>) {
    if (n.number.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
      out = static_cast<I>(n.number.i);
      return {};
    }
  }
  return std::unexpected(invalid_value(n, expected_name<I>()));
}

template <class C, class M, class D>
void apply_fallback(C& out, const Field<C, M, D>& f) {
  if constexpr (std::is_invocable_v<const D&>) {
    out.*f.member = f.fallback();
  } else if constexpr (!std::is_same_v<D, NoFallback>) {
    out.*f.member = M(f.fallback);
  } else if (f.presence == Presence::Optional) {
    out.*f.member = M{};
  }
}

template <class T>
constexpr bool record_array_form() {
  if constexpr (requires { Record<T>::array_form; }) {
    return Record<T>::array_form;
  } else {
    return true;
  }
}

template <class T>
Status read_record(const Node& n, T& out) {
  using R = Record<T>;
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(R::fields)>>;
  const auto& fields = R::fields;
  auto each = [&](auto&& fn) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      Status st;
      // Stops at the first field whose step fails.
      (void)((st = fn(std::integral_constant<std::size_t, I>{}, std::get<I>(fields)), st.has_value()) && ...);
      return st;
    }(std::make_index_sequence<N>{});
  };

  if (n.kind == Kind::Object) {
    std::array<bool, N> seen{};
    for (const Member& m : n.members) {
      Status st = each([&](auto idx, const auto& f) -> Status {
        if (f.key != m.key) return {};
        if (seen[idx]) return std::unexpected(duplicate_field(m));
        seen[idx] = true;
        return read_into(m.value, out.*f.member);
      });
      if (!st) return st;
    }
    return each([&](auto idx, const auto& f) -> Status {
      if (seen[idx]) return {};
      if (f.presence == Presence::Required) return std::unexpected(missing_field(n, f.key));
      apply_fallback(out, f);
      return {};
    });
  }

  if (n.kind == Kind::Array && record_array_form<T>()) {
    Status st = each([&](auto idx, const auto& f) -> Status {
      if (idx < n.items.size()) return read_into(n.items[idx], out.*f.member);
      if (f.presence == Presence::Required) {
        return std::unexpected(
            invalid_length(idx, record_length_text(R::name, N), n.end));
      }
      apply_fallback(out, f);
      return {};
    });
    if (!st) return st;
    if (n.items.size() > N) {
      return std::unexpected(
          invalid_length(n.items.size(), "fewer elements in array", n.items[N].begin));
    }
    return {};
  }

  return std::unexpected(invalid_type(n, R::name));
}

template <class T>
Status read_into(const Node& n, T& out) {
  if constexpr (HasDecoder<T>) {
    auto r = Decoder<T>::decode(n);
    if (!r) {
      Error e = std::move(r.error());
      if (!e.at.known()) e.at = n.end;
      return std::unexpected(std::move(e));
    }
    out = std::move(*r);
    return {};
  } else if constexpr (IsRecord<T>) {
    T fresh{};
    Status st = read_record(n, fresh);
    if (st) out = std::move(fresh);
    return st;
  } else if constexpr (detail::is_optional<T>::value) {
    if (n.kind == Kind::Null) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    Status st = read_into(n, inner);
    if (st) out = std::move(inner);
    return st;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind != Kind::String) return std::unexpected(invalid_type(n, "a string"));
    out = n.string;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (n.kind != Kind::Bool) return std::unexpected(invalid_type(n, "a boolean"));
    out = n.boolean;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer(n, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (n.kind != Kind::Number) return std::unexpected(invalid_type(n, expected_name<T>()));
    switch (n.number.form) {
      case Number::Form::Unsigned: out = static_cast<T>(n.number.u); break;
      case Number::Form::Signed: out = static_cast<T>(n.number.i); break;
      case Number::Form::Float: out = static_cast<T>(n.number.f); break;
    }
    return {};
  } else if constexpr (detail::is_ordered_map<T>::value) {
    if (n.kind != Kind::Object) return std::unexpected(invalid_type(n, "a map"));
    T result;
    result.reserve(n.members.size());
    for (const Member& m : n.members) {
      typename T::value_type::second_type v{};
      Status st = read_into(m.value, v);
      if (!st) return st;
      auto it = std::find_if(result.begin(), result.end(), [&](const auto& p) { return p.first == m.key; });
      if (it != result.end()) {
        it->second = std::move(v);
      } else {
        result.emplace_back(m.key, std::move(v));
      }
    }
    out = std::move(result);
    return {};
  } else if constexpr (detail::is_string_map<T>::value) {
    if (n.kind != Kind::Object) return std::unexpected(invalid_type(n, "a map"));
    T result;
    for (const Member& m : n.members) {
      typename T::mapped_type v{};
      Status st = read_into(m.value, v);
      if (!st) return st;
      result.insert_or_assign(m.key, std::move(v));
    }
    out = std::move(result);
    return {};
  } else if constexpr (detail::is_vector<T>::value) {
    if (n.kind != Kind::Array) return std::unexpected(invalid_type(n, "a sequence"));
    T result;
    result.reserve(n.items.size());
    for (const Node& item : n.items) {
      typename T::value_type v{};
      Status st = read_into(item, v);
      if (!st) return st;
      result.push_back(std::move(v));
    }
    out = std::move(result);
    return {};
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = to_json(n);
    return {};
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    out = to_ordered_json(n);
    return {};
  } else {
    static_assert(always_false<T>, "no JSON decoder for this type: declare Record<T> or Decoder<T>");
  }
}

}  // namespace detail

// Reads a T from a parsed tree; the building block for Decoder specialisations.
template <class T>
std::expected<T, Error> read(const Node& node) {
  T out{};
  auto st = detail::read_into(node, out);
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

template <class T>
std::expected<T, std::string> decode_node(const Node& node) {
  auto r = read<T>(node);
  if (!r) return std::unexpected(r.error().text());
  return std::move(*r);
}

// Parses the whole text as exactly one JSON value and reads a T from it.
template <class T>
std::expected<T, std::string> decode(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(doc.error().text());
  return decode_node<T>(*doc);
}

// Reads a T from an already parsed nlohmann value; errors carry no position.
template <class T>
std::expected<T, std::string> decode_value(const nlohmann::json& value) {
  auto node = to_node(value);
  if (!node) return std::unexpected(node.error().text());
  return decode_node<T>(*node);
}

template <class T>
std::expected<T, std::string> decode_value(const nlohmann::ordered_json& value) {
  auto node = to_node(value);
  if (!node) return std::unexpected(node.error().text());
  return decode_node<T>(*node);
}

// Reads a string naming one of a fixed set of values. Anything that is not a
// string is an invalid type naming `expected`.
template <class E>
std::expected<E, Error> read_enum(const Node& node, std::string_view expected,
                                  std::initializer_list<std::pair<std::string_view, E>> variants) {
  if (node.kind != Kind::String) return std::unexpected(invalid_type(node, expected));
  std::vector<std::string_view> names;
  for (const auto& [text, value] : variants) {
    if (node.string == text) return value;
    names.push_back(text);
  }
  return std::unexpected(unknown_variant(node, names));
}

// --- writing ---

template <class T>
nlohmann::ordered_json encode(const T& value) {
  using J = nlohmann::ordered_json;
  if constexpr (HasEncoder<T>) {
    return Encoder<T>::encode(value);
  } else if constexpr (IsRecord<T>) {
    J out = J::object();
    std::apply(
        [&](const auto&... f) {
          auto put = [&](const auto& field) {
            const auto& member = value.*field.member;
            if constexpr (detail::is_optional<std::remove_cvref_t<decltype(member)>>::value) {
              if (!member.has_value() && field.skip_none) return;
            }
            out[std::string(field.key)] = encode(member);
          };
          (put(f), ...);
        },
        Record<T>::fields);
    return out;
  } else if constexpr (detail::is_optional<T>::value) {
    return value.has_value() ? encode(*value) : J(nullptr);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                       std::is_arithmetic_v<T>) {
    return J(value);
  } else if constexpr (detail::is_ordered_map<T>::value || detail::is_string_map<T>::value) {
    J out = J::object();
    for (const auto& [k, v] : value) out[k] = encode(v);
    return out;
  } else if constexpr (detail::is_vector<T>::value) {
    J out = J::array();
    for (const auto& v : value) out.push_back(encode(v));
    return out;
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return J(value);
  } else {
    static_assert(detail::always_false<T>, "no JSON encoder for this type: declare Record<T> or Encoder<T>");
  }
}

}  // namespace core::json
