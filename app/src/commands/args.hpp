// The kinds of JSON argument the commands take and their strict decoding.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/inventory.hpp"
#include "core/json.hpp"
#include "launch/ingame.hpp"
#include "provision/graphics.hpp"

namespace commands {

using provision::GraphicsChoice;
using launch::LauncherPrefs;

// Slot name to item id, or null for an empty slot; a repeated slot keeps its last value.
using account::Loadout;

enum class ArgType {
  String,
  OptionalString,  // string, null or absent
  Boolean,
  Unsigned,        // 64-bit
  Prefs,           // LauncherPrefs
  Loadout,
  GraphicsChoice,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

// Absent optional arguments hold std::monostate.
using ArgValue =
    std::variant<std::monostate, std::string, bool, std::uint64_t, LauncherPrefs, Loadout, GraphicsChoice>;

// Decodes one present value into `out`; the error is the reader's text.
std::expected<void, std::string> decode_arg(ArgType type, const core::json::Node& value, ArgValue& out);

// How the machine-readable command table names the type.
std::string_view arg_type_name(ArgType type);
inline bool arg_optional(ArgType type) { return type == ArgType::OptionalString; }

}  // namespace commands
