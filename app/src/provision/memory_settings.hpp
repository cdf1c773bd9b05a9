// The game's Java heap size: the player's own value from
// "game_settings.json", or a default from the machine's memory and the
// graphics preset in force, always kept between 2048 MiB and what the
// machine can spare.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "provision/graphics.hpp"
#include "provision/hardware.hpp"

namespace provision {

inline constexpr std::uint64_t kHeapFloorMb = 2048;
inline constexpr std::uint64_t kHeapStepMb = 512;
inline constexpr std::uint64_t kSystemReserveMb = 2048;
inline constexpr std::uint64_t kUnknownTotalMaxMb = 4096;

struct MemorySettings {
  std::uint64_t ram_mb = kHeapFloorMb;
  std::uint64_t min_mb = kHeapFloorMb;
  std::uint64_t max_mb = kUnknownTotalMaxMb;
  std::uint64_t step_mb = kHeapStepMb;
  std::optional<std::uint64_t> total_mb;

  bool operator==(const MemorySettings&) const = default;
};

// The content of "game_settings.json".
struct GameSettings {
  std::uint64_t ram_mb = 0;
};

// Default heap cap by preset: low 3072, medium 4096, high 6144 MiB.
std::uint64_t preset_ram_cap_mb(GraphicsPreset p);

// The largest heap the slider allows for a total (4096 when unknown).
std::uint64_t heap_max_mb(std::optional<std::uint64_t> total_mb);

// A wanted value bounded to [2048, max] on the 512 MiB grid.
std::uint64_t bound_heap_mb(std::uint64_t wanted, std::uint64_t max_mb);

// The heap to use when the player saved none, from the profile's memory
// size (which may be the cached one) and the preset in force.
std::uint64_t default_heap_mb(std::optional<std::uint64_t> profile_ram_mb, GraphicsPreset preset);

// "<app data>/game_settings.json", or "failed to resolve app data dir: ...".
std::expected<std::filesystem::path, std::string> game_settings_path(const MachineEnv& env);

// Never fails: unknown memory, a missing folder or a bad file give defaults.
MemorySettings memory_settings(const MachineEnv& env);

// Saves the bounded value and answers the settings it was bounded with.
std::expected<MemorySettings, std::string> set_game_settings(const MachineEnv& env, std::uint64_t ram_mb);

// "-Xms<min(ram, 2048)>M", "-Xmx<ram>M".
std::vector<std::string> jvm_memory_args(const MemorySettings& settings);

// Command bodies.
MemorySettings get_game_settings(const MachineEnv& env);
std::vector<std::string> get_jvm_args(const MachineEnv& env);

}  // namespace provision

template <>
struct core::json::Record<provision::MemorySettings> {
  using M = provision::MemorySettings;
  static constexpr std::string_view name = "struct MemorySettings";
  static constexpr auto fields = std::make_tuple(
      core::json::required("ramMb", &M::ram_mb), core::json::required("minMb", &M::min_mb),
      core::json::required("maxMb", &M::max_mb), core::json::required("stepMb", &M::step_mb),
      core::json::optional("totalMb", &M::total_mb));
};

template <>
struct core::json::Record<provision::GameSettings> {
  static constexpr std::string_view name = "struct GameSettings";
  static constexpr auto fields = std::make_tuple(core::json::required("ramMb", &provision::GameSettings::ram_mb));
};
