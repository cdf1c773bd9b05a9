/*
 * Decodes one JSON argument into the ArgValue variant that its declared ArgType calls for, and
 * gives each type the name the command table shows. Both functions switch over ArgType. decode_arg
 * hands each case to core::json::read for the matching C++ type, so on success `out` holds exactly
 * that alternative.
 */
#include "commands/args.hpp"


namespace commands {

namespace {

template <class T>
std::expected<void, std::string> read_as(const core::json::Node& value, ArgValue& out) {
  // On a read error `out` is left as it was, and only the reader's message is passed up.
  auto r = core::json::read<T>(value);
  if (!r) return std::unexpected(r.error().message);
  out.emplace<T>(std::move(*r));
  return {};
}

}  // namespace

std::expected<void, std::string> decode_arg(ArgType type, const core::json::Node& value, ArgValue& out) {
  switch (type) {
    case ArgType::String: return read_as<std::string>(value, out);
    case ArgType::OptionalString:
      // Null stores the same std::monostate that invoke_now stores for an absent key, so
      // optional_string answers none for both.
      if (value.kind == core::json::Kind::Null) {
        out.emplace<std::monostate>();
        return {};
      }
      return read_as<std::string>(value, out);
    case ArgType::Boolean: return read_as<bool>(value, out);
    case ArgType::Unsigned: return read_as<std::uint64_t>(value, out);
    case ArgType::Prefs: return read_as<LauncherPrefs>(value, out);
    case ArgType::Loadout: return read_as<Loadout>(value, out);
    case ArgType::GraphicsChoice: return read_as<GraphicsChoice>(value, out);
  }
  // Reached only for an ArgType value outside the listed enumerators.
  return std::unexpected("unsupported argument type");
}

std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::String:
    // The table shows GraphicsChoice as a plain string and both records as an object, so type
    // names can repeat.
    case ArgType::GraphicsChoice: return "string";
    case ArgType::OptionalString: return "string-or-null";
    case ArgType::Boolean: return "boolean";
    case ArgType::Unsigned: return "unsigned";
    case ArgType::Prefs:
    case ArgType::Loadout: return "object";
  }
  return "?";
}

}  // namespace commands
