// The few facts about the player's computer that choose a graphics preset
// and a default heap size: total memory, processor count and the main video
// adapter. Detection runs through the SystemFacts provider and is cached in
// "hardware.json" for 30 days, or until the memory size or processor count
// changes. Nothing here fails: what cannot be found is unknown.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "platform/system_facts.hpp"

namespace provision {

inline constexpr std::uint64_t kHwCacheLifetimeSecs = 2'592'000;  // 30 days

// Where this machine's settings files live and how its facts are read. The
// shell resolves the application data folder; when it could not, the error
// holds the resolver's reason.
struct MachineEnv {
  std::expected<std::filesystem::path, std::string> app_data_dir;
  platform::SystemFacts* facts = nullptr;  // required
  const core::Clock* clock = &core::real_clock();
};

// The folder, or "failed to resolve app data dir: <reason>".
std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const MachineEnv& env);

struct HwProfile {
  std::optional<std::uint64_t> ram_mb;
  std::uint32_t cpu_cores = 0;
  std::string gpu_vendor = "unknown";  // nvidia, intel, apple, amd, software, unknown
  std::string gpu_model;               // empty when no adapter was found
  std::optional<std::uint64_t> vram_mb;
  bool integrated = true;  // shares system memory
  bool software = false;   // software or virtual-machine renderer

  bool operator==(const HwProfile&) const = default;
};

// The content of "hardware.json".
struct HwCache {
  std::string fingerprint;  // "<ram MiB or 0>|<processors>|<platform word>"
  std::uint64_t saved_at = 0;  // Unix seconds
  HwProfile profile;
};

struct GpuLine {
  std::string name;
  std::optional<std::uint64_t> vram_mb;

  bool operator==(const GpuLine&) const = default;
};

struct GpuClass {
  std::string vendor;
  bool integrated = true;
  bool software = false;

  bool operator==(const GpuClass&) const = default;
};

// Total physical memory in MiB, or nothing.
std::optional<std::uint64_t> total_ram_mb(platform::SystemFacts& facts);
// Logical processors.
std::uint32_t cpu_count(platform::SystemFacts& facts);

// "<name>|<adapter memory in bytes>" to the name and whole MiB (rounded
// down). No "|": no adapter line. Empty or unreadable memory: unknown.
std::optional<GpuLine> parse_gpu_line(std::string_view line);
bool is_software_renderer(std::string_view name);
GpuClass classify_gpu(std::string_view name, std::optional<std::uint64_t> vram_mb);

// The adapter the game will most likely run on: discrete beats integrated
// beats software renderers; on a tie the first listed wins. Nothing for an
// empty list.
std::optional<GpuLine> choose_adapter(const std::vector<GpuLine>& adapters);

HwProfile detect_hw_profile(platform::SystemFacts& facts);

std::string hw_fingerprint(std::optional<std::uint64_t> ram_mb, std::uint32_t cpu_cores);

// The cached profile while it is fresh and belongs to this hardware, else a
// fresh detection, written to the cache (write errors ignored). Without an
// application data folder every call detects afresh and writes nothing.
HwProfile load_hw_profile(const MachineEnv& env);

}  // namespace provision

template <>
struct core::json::Record<provision::HwProfile> {
  using P = provision::HwProfile;
  static constexpr std::string_view name = "struct HwProfile";
  static constexpr auto fields = std::make_tuple(
      core::json::optional("ramMb", &P::ram_mb), core::json::required("cpuCores", &P::cpu_cores),
      core::json::required("gpuVendor", &P::gpu_vendor), core::json::required("gpuModel", &P::gpu_model),
      core::json::optional("vramMb", &P::vram_mb), core::json::required("integrated", &P::integrated),
      core::json::required("software", &P::software));
};

template <>
struct core::json::Record<provision::HwCache> {
  using C = provision::HwCache;
  static constexpr std::string_view name = "struct HwCache";
  static constexpr auto fields =
      std::make_tuple(core::json::required("fingerprint", &C::fingerprint),
                      core::json::required("saved_at", &C::saved_at), core::json::required("profile", &C::profile));
};
