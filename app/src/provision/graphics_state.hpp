// Carries the graphics level into the game through the Distant Horizons
// configuration file, and answers the two graphics commands: the state the
// settings screen shows (get_graphics) and saving a new choice
// (set_graphics). Both bodies block (file work, hardware detection); the
// dispatcher runs them off the window thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "provision/graphics.hpp"
#include "provision/hardware.hpp"

namespace provision {

struct GraphicsState {
  GraphicsChoice choice = GraphicsChoice::Auto;
  GraphicsPreset auto_preset = GraphicsPreset::Low;
  GraphicsPreset effective = GraphicsPreset::Low;
  std::uint64_t xmx_mb = 0;
  HwProfile profile;

  bool operator==(const GraphicsState&) const = default;
};

// The built-in Distant Horizons settings of each preset (TOML, "\r\n"
// breaks), indexed by GraphicsPreset. The leading comment is no entry and
// never reaches the player's file.
std::string_view dh_preset_text(GraphicsPreset p);

// Merges the preset into "<game dir>/config/DistantHorizons.toml", touching
// only the preset's keys. Answers the number of files changed (0 or 1). A
// file that exists but cannot be read is left alone and reported, never
// replaced by the preset's keys alone.
std::expected<int, std::string> apply_dh_preset(const std::filesystem::path& game_dir, GraphicsPreset preset);

// Never fails: unknown facts, no folder or a bad "graphics.json" give defaults.
GraphicsState graphics_state(const MachineEnv& env);

// Saves the choice, applies the resulting preset and answers the new state.
// A failure to apply comes after the choice was saved; the next launch
// applies it again.
std::expected<GraphicsState, std::string> set_graphics_blocking(const MachineEnv& env, GraphicsChoice choice);

// Brings the Distant Horizons file in line with the preset in force before
// the game starts. Never fails: problems become a warning in the log.
void apply_graphics_before_launch(const MachineEnv& env);

}  // namespace provision

template <>
struct core::json::Record<provision::GraphicsState> {
  using G = provision::GraphicsState;
  static constexpr std::string_view name = "struct GraphicsState";
  static constexpr auto fields = std::make_tuple(
      core::json::required("choice", &G::choice), core::json::required("autoPreset", &G::auto_preset),
      core::json::required("effective", &G::effective), core::json::required("xmxMb", &G::xmx_mb),
      core::json::required("profile", &G::profile));
};
