/*
 * Computes the Java heap size. heap_max_mb caps by total memory minus a reserve, default_heap_mb
 * picks a start from the profile and preset, and bound_heap_mb snaps values onto the 512 MiB grid
 * within [2048, max]. memory_settings prefers the saved value and set_game_settings writes one,
 * and both take the maximum from fresh memory facts.
 */
#include "provision/memory_settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/files.hpp"
#include "provision/settings_file.hpp"

namespace provision {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kUnresolvedDefaultMb = 4096;

// The mask works because the step is a power of two: 3900 becomes 3584.
std::uint64_t round_down_to_step(std::uint64_t mb) { return mb & ~(kHeapStepMb - 1); }

std::uint64_t minus_reserve(std::uint64_t mb) { return mb >= kSystemReserveMb ? mb - kSystemReserveMb : 0; }

std::optional<std::uint64_t> saved_heap_mb(const fs::path& file) {
  auto text = core::read_file(file);
  if (!text) return std::nullopt;
  auto saved = core::json::decode<GameSettings>(*text);
  if (!saved) return std::nullopt;
  return saved->ram_mb;
}

}  // namespace

std::uint64_t preset_ram_cap_mb(GraphicsPreset p) {
  switch (p) {
    case GraphicsPreset::Low: return 3072;
    case GraphicsPreset::Medium: return 4096;
    case GraphicsPreset::High: return 6144;
  }
  return 3072;
}

std::uint64_t heap_max_mb(std::optional<std::uint64_t> total_mb) {
  if (!total_mb) return kUnknownTotalMaxMb;
  // For example, 16384 gives 14336. 3000 gives 952, then 512, then the 2048 floor, so the maximum
  // can exceed the machine's spare memory.
  return std::max(kHeapFloorMb, round_down_to_step(minus_reserve(*total_mb)));
}

std::uint64_t bound_heap_mb(std::uint64_t wanted, std::uint64_t max_mb) {
  // For example, (5000, 14336) gives 4608, and (100, 4096) gives 2048.
  return std::max(kHeapFloorMb, round_down_to_step(std::min(wanted, max_mb)));
}

std::uint64_t default_heap_mb(std::optional<std::uint64_t> profile_ram_mb, GraphicsPreset preset) {
  if (!profile_ram_mb) return preset == GraphicsPreset::Low ? 3072 : 4096;
  std::uint64_t ram = *profile_ram_mb;
  // For example, 8192 MiB with High gives min(4096, 6144, 6144) = 4096, and 16384 with Medium
  // gives 4096 from the preset cap.
  std::uint64_t mb = std::min({ram / 2, minus_reserve(ram), preset_ram_cap_mb(preset)});
  return std::max(kHeapFloorMb, round_down_to_step(mb));
}

std::expected<fs::path, std::string> game_settings_path(const MachineEnv& env) {
  auto dir = resolve_app_data_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "game_settings.json";
}

MemorySettings memory_settings(const MachineEnv& env) {
  MemorySettings s;
  s.total_mb = total_ram_mb(*env.facts);
  s.max_mb = heap_max_mb(s.total_mb);

  // This is used only when the settings path cannot be resolved.
  std::uint64_t candidate = kUnresolvedDefaultMb;
  if (auto path = game_settings_path(env)) {
    if (auto saved = saved_heap_mb(*path)) {
      // A saved value, even 0, is taken as it stands and bounded only below.
      candidate = *saved;
    } else {
      // The profile's memory may be the cached figure; the maximum above
      // always uses the fresh one.
      HwProfile profile = load_hw_profile(env);
      // The folder is dereferenced only after game_settings_path succeeded, which needs it
      // resolved.
      GraphicsPreset preset = effective_preset(load_saved_choice(*env.app_data_dir), profile);
      candidate = default_heap_mb(profile.ram_mb, preset);
    }
  }
  s.ram_mb = bound_heap_mb(candidate, s.max_mb);
  return s;
}

// The value is bounded before anything is written. A folder that cannot be made, or a failed
// write, returns the error and discards the bounded settings.
std::expected<MemorySettings, std::string> set_game_settings(const MachineEnv& env, std::uint64_t ram_mb) {
  MemorySettings s;
  s.total_mb = total_ram_mb(*env.facts);
  s.max_mb = heap_max_mb(s.total_mb);
  s.ram_mb = bound_heap_mb(ram_mb, s.max_mb);

  auto path = game_settings_path(env);
  if (!path) return std::unexpected(path.error());
  if (auto made = core::ensure_dir(path->parent_path()); !made) return std::unexpected(made.error());
  nlohmann::ordered_json j = core::json::encode(GameSettings{s.ram_mb});
  if (auto saved = save_settings_file(*path, pretty_json(j)); !saved) {
    return std::unexpected(fmt::format("failed to save {}: {}", path->string(), saved.error()));
  }
  return s;
}

std::vector<std::string> jvm_memory_args(const MemorySettings& s) {
  // For example, ram 4096 gives "-Xms2048M" and "-Xmx4096M".
  return {fmt::format("-Xms{}M", std::min(s.ram_mb, kHeapFloorMb)), fmt::format("-Xmx{}M", s.ram_mb)};
}

MemorySettings get_game_settings(const MachineEnv& env) { return memory_settings(env); }

std::vector<std::string> get_jvm_args(const MachineEnv& env) { return jvm_memory_args(memory_settings(env)); }

}  // namespace provision
