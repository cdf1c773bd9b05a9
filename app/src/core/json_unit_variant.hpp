// Enumerations of plain names, as the JSON reader takes them: the name as a
// string, or an object whose single key is the name and whose value is null.
#pragma once

#include <expected>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace core::json {

// `read_name` turns a string node into the value (or the decoder's error);
// given the key of the object form, it sees a node at the key's quotes.
template <class E, class ReadName>
std::expected<E, core::json::Error> read_unit_variant_by(const core::json::Node& node, std::string_view expected,
                                                         ReadName&& read_name) {
  using core::json::Kind;
  if (node.kind == Kind::Object) {
    if (node.members.size() != 1)
      return std::unexpected(core::json::invalid_value(node, "map with a single key"));
    const auto& member = node.members.front();
    core::json::Node key;
    key.kind = Kind::String;
    key.string = member.key;
    key.begin = member.key_begin;
    key.end = member.key_end;
    std::expected<E, core::json::Error> value = read_name(key);
    if (!value) return value;
    if (member.value.kind != Kind::Null)
      return std::unexpected(core::json::invalid_type(member.value, "unit variant"));
    return value;
  }
  if (node.kind != Kind::String) return std::unexpected(core::json::invalid_type(node, expected));
  return read_name(node);
}

template <class E>
std::expected<E, core::json::Error> read_unit_variant(
    const core::json::Node& node, std::string_view expected,
    std::initializer_list<std::pair<std::string_view, E>> variants) {
  return read_unit_variant_by<E>(node, expected,
                                 [&](const core::json::Node& name) { return core::json::read_enum(name, expected, variants); });
}

}  // namespace core::json
