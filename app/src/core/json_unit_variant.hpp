// Enumerations of plain names, as the JSON reader takes them: the name as a
// string, or an object whose single key is the name and whose value is null.
#pragma once

#include <expected>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace core::json {

template <class E>
std::expected<E, core::json::Error> read_unit_variant(
    const core::json::Node& node, std::string_view expected,
    std::initializer_list<std::pair<std::string_view, E>> variants) {
  using core::json::Kind;
  if (node.kind == Kind::Object) {
    if (node.members.size() != 1)
      return std::unexpected(core::json::invalid_value(node, "map with a single key"));
    const auto& member = node.members.front();
    core::json::Node key;
    key.kind = Kind::String;
    key.string = member.key;
    key.end = member.key_end;
    auto value = core::json::read_enum(key, expected, variants);
    if (!value) return value;
    if (member.value.kind != Kind::Null)
      return std::unexpected(core::json::invalid_type(member.value, "unit variant"));
    return value;
  }
  return core::json::read_enum(node, expected, variants);
}

}  // namespace core::json
