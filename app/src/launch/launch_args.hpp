// The exact argument list that follows the Java program on the game's
// command line: heap sizes, the version's and the loader's JVM arguments, the
// main class, then the game arguments, with placeholders filled in and quick
// play pointed at the tunnel's local port.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "launch/host_platform.hpp"
#include "launch/launch_paths.hpp"
#include "launch/offline_uuid.hpp"
#include "launch/prepared_game.hpp"
#include "launch/records_args.hpp"
#include "launch/rules.hpp"

namespace launch {

inline constexpr std::string_view kLauncherName = "Quarvelin";
std::string_view launcher_version();

// Placeholder key (without "${" and "}") to its text.
using PlaceholderMap = std::map<std::string, std::string, std::less<>>;

// `paths` gives the text of a path that Java must get in another form
// (launch_paths.hpp); every other path is its plain text.
PlaceholderMap launch_placeholders(const PreparedGame& game, const PlayerIdentity& player, std::uint16_t port,
                                   const HostPlatform& host = host_platform(), const PathTextMap* paths = nullptr);

// jvm (heap and runtime arguments) first, then the version's and the
// loader's JVM arguments, the main class, the version's and the loader's game
// arguments. Fails only when the version JSON has no arguments.
std::expected<std::vector<std::string>, std::string> build_launch_args(const PreparedGame& game,
                                                                       const PlayerIdentity& player,
                                                                       std::vector<std::string> jvm,
                                                                       std::uint16_t port,
                                                                       const HostPlatform& host = host_platform(),
                                                                       const PathTextMap* paths = nullptr);

// Plain texts, and the texts of ruled arguments whose rules allow them, with
// placeholders substituted.
std::vector<std::string> expand_arguments(const std::vector<Arg>& args, const PlaceholderMap& placeholders,
                                          const FeatureSet& features, const HostPlatform& host = host_platform());

// Replaces each "${key}" whose key is in the map; unknown ones stay as
// written. One pass from left to right: a substituted value is never scanned
// again, so a name or path holding "${...}" stays literal.
std::string substitute_placeholders(std::string_view text, const PlaceholderMap& placeholders);

}  // namespace launch
