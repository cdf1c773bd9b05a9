/*
 * Builds a hardware profile from SystemFacts. Video adapter lines are parsed into GpuLine values,
 * the best one is chosen by score and classified by keywords in its lowercased name, and then
 * memory and processor counts are added. load_hw_profile puts a JSON cache in front of this
 * detection, keyed by a fingerprint of memory, processors and platform word and bounded by age. A
 * missing, stale or mismatched cache leads to a fresh detection, which is written back.
 */
#include "provision/hardware.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/files.hpp"
#include "core/utf8.hpp"
#include "provision/settings_file.hpp"

namespace provision {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr std::string_view kPlatformWord = "windows";
#else
constexpr std::string_view kPlatformWord = "linux";
#endif

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return haystack.find(n) != std::string_view::npos; });
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Order decides overlaps: software names first, then NVIDIA keywords, Intel, Apple and AMD. A name
// that only matches "microsoft" gets vendor "software" while is_software_renderer, which lacks
// that word, leaves the software flag false.
std::string vendor_of(std::string_view lower) {
  if (is_software_renderer(lower)) return "software";
  if (contains_any(lower, {"nvidia", "geforce", "quadro", "rtx", "gtx"})) return "nvidia";
  if (contains(lower, "intel")) return "intel";
  if (contains(lower, "apple")) return "apple";
  if (contains_any(lower, {"amd", "radeon", "advanced micro", "ati "})) return "amd";
  // Windows' own basic display adapter and similar: no real GPU, though not
  // one of the known renderers either.
  if (contains_any(lower, {"llvmpipe", "swiftshader", "basic render", "microsoft"})) return "software";
  return "unknown";
}

// For Intel, "intel arc a770" counts as discrete, but "intel arc graphics" and any name without
// "arc " count as integrated. For AMD, model keywords mark a discrete card; otherwise unknown VRAM
// or less than 3072 MiB means integrated. Software and unknown vendors count as integrated.
bool integrated_for(std::string_view vendor, std::string_view lower, std::optional<std::uint64_t> vram_mb) {
  if (vendor == "nvidia") return false;
  if (vendor == "apple") return true;
  if (vendor == "intel") return !contains(lower, "arc ") || contains(lower, "graphics");
  if (vendor == "amd") {
    if (contains_any(lower, {" rx", "pro w", "r9 ", "r7 2", "fury"})) return false;
    return !vram_mb || *vram_mb < 3072;
  }
  return true;
}

// Scores are 0 for software, 1 for integrated and 2 for discrete.
int adapter_score(const GpuLine& a) {
  if (is_software_renderer(a.name)) return 0;
  return classify_gpu(a.name, a.vram_mb).integrated ? 1 : 2;
}

// Clocks before the epoch give 0, so the cache age arithmetic never wraps.
std::uint64_t unix_now_secs(const core::Clock& clock) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now_system().time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// A read or decode failure, another fingerprint, or an age of at least the lifetime each give
// nothing. A saved_at in the future counts as age 0.
std::optional<HwProfile> cached_profile(const fs::path& file, std::string_view fingerprint, std::uint64_t now) {
  auto text = core::read_file(file);
  if (!text) return std::nullopt;
  auto cache = core::json::decode<HwCache>(*text);
  if (!cache || cache->fingerprint != fingerprint) return std::nullopt;
  std::uint64_t age = now > cache->saved_at ? now - cache->saved_at : 0;
  if (age >= kHwCacheLifetimeSecs) return std::nullopt;
  return std::move(cache->profile);
}

}  // namespace

std::expected<fs::path, std::string> resolve_app_data_dir(const MachineEnv& env) {
  if (env.app_data_dir) return *env.app_data_dir;
  return std::unexpected(fmt::format("failed to resolve app data dir: {}", env.app_data_dir.error()));
}

std::optional<std::uint64_t> total_ram_mb(platform::SystemFacts& facts) {
  auto lines = facts.lines(platform::FactQuery::TotalMemoryMb);
  if (lines.empty()) return std::nullopt;
  return platform::parse_whole_number(lines.front());
}

std::uint32_t cpu_count(platform::SystemFacts& facts) { return facts.logical_processors(); }

// The name is everything before the first '|' and is kept untrimmed. The byte count is shifted
// right by 20, so 4294967296 gives 4096 MiB and 1000000 gives 0.
std::optional<GpuLine> parse_gpu_line(std::string_view line) {
  std::size_t bar = line.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  GpuLine out{std::string(line.substr(0, bar)), std::nullopt};
  if (auto bytes = platform::parse_whole_number(core::utf8::trim(line.substr(bar + 1)))) out.vram_mb = *bytes >> 20;
  return out;
}

bool is_software_renderer(std::string_view name) {
  return contains_any(core::ascii_lower(name), {"llvmpipe", "swiftshader", "basic render", "softpipe", "virtualbox",
                                          "vmware svga", "qemu", "bochs", "virtio", "1234:1111"});
}

GpuClass classify_gpu(std::string_view name, std::optional<std::uint64_t> vram_mb) {
  const std::string lower = core::ascii_lower(name);
  GpuClass out;
  out.vendor = vendor_of(lower);
  out.integrated = integrated_for(out.vendor, lower, vram_mb);
  out.software = is_software_renderer(lower);
  return out;
}

// The first adapter is scored even when it is software, so it stays chosen if every adapter is
// software. A later adapter replaces it only with a strictly higher score.
std::optional<GpuLine> choose_adapter(const std::vector<GpuLine>& adapters) {
  if (adapters.empty()) return std::nullopt;
  std::size_t chosen = 0;
  int best = adapter_score(adapters[0]);
  for (std::size_t i = 1; i < adapters.size(); ++i) {
    if (is_software_renderer(adapters[i].name)) continue;
    int score = adapter_score(adapters[i]);
    if (score > best) {
      chosen = i;
      best = score;
    }
  }
  return adapters[chosen];
}

HwProfile detect_hw_profile(platform::SystemFacts& facts) {
  std::vector<GpuLine> adapters;
  for (const std::string& line : facts.lines(platform::FactQuery::VideoAdapters)) {
    if (auto a = parse_gpu_line(line)) adapters.push_back(std::move(*a));
  }
  HwProfile p;
  if (auto chosen = choose_adapter(adapters)) {
    GpuClass c = classify_gpu(chosen->name, chosen->vram_mb);
    p.gpu_vendor = std::move(c.vendor);
    p.integrated = c.integrated;
    p.software = c.software;
    p.gpu_model = std::move(chosen->name);
    p.vram_mb = chosen->vram_mb;
  }
  p.ram_mb = total_ram_mb(facts);
  p.cpu_cores = cpu_count(facts);
  return p;
}

// For example, 16384 MiB and 8 processors give "16384|8|linux", and unknown memory gives 0 in the
// first field.
std::string hw_fingerprint(std::optional<std::uint64_t> ram_mb, std::uint32_t cpu_cores) {
  return fmt::format("{}|{}|{}", ram_mb.value_or(0), cpu_cores, kPlatformWord);
}

HwProfile load_hw_profile(const MachineEnv& env) {
  platform::SystemFacts& facts = *env.facts;
  if (!env.app_data_dir) return detect_hw_profile(facts);
  const fs::path& dir = *env.app_data_dir;
  const fs::path file = dir / "hardware.json";

  // Memory and processors are always read fresh; a cache hit only skips the adapter query and
  // classification.
  const std::string fingerprint = hw_fingerprint(total_ram_mb(facts), cpu_count(facts));
  if (auto cached = cached_profile(file, fingerprint, unix_now_secs(*env.clock))) return std::move(*cached);

  HwProfile fresh = detect_hw_profile(facts);
  // A cache that cannot be written only means the next call detects again.
  if (core::ensure_dir(dir)) {
    // The clock is read again here, so saved_at is taken after detection.
    HwCache cache{fingerprint, unix_now_secs(*env.clock), fresh};
    (void)save_settings_file(file, pretty_json(core::json::encode(cache)));
  }
  return fresh;
}

}  // namespace provision
