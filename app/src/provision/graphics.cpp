/*
 * Maps the player's graphics choice to and from its text, its label, its saved JSON and a fixed
 * preset, and picks a preset from the hardware profile when the choice is auto. The enum values
 * index the text tables directly: GraphicsChoice runs Auto..High as 0..3 and GraphicsPreset runs
 * Low..High as 0..2. Because of this, a choice becomes its preset by subtracting one. The variant
 * table serves both graphics_choice_from_str and the JSON decoder, so the two accept the same four
 * names.
 */
#include "provision/graphics.hpp"

#include <array>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json_unit_variant.hpp"
#include "provision/settings_file.hpp"

namespace provision {
namespace {

namespace fs = std::filesystem;

// Indexed by the enum's numeric value; at() throws std::out_of_range for a value outside 0..3.
constexpr std::array<std::string_view, 4> kChoiceTexts{"auto", "low", "medium", "high"};
constexpr std::array<std::string_view, 4> kChoiceLabels{"Auto", "Low", "Medium", "High"};
constexpr std::array<std::string_view, 3> kPresetTexts{"low", "medium", "high"};

// Thresholds of the automatic preset.
constexpr std::uint32_t kLowCores = 4;
// The automatic preset compares RAM in megabytes and counts CPU cores; an unknown RAM size counts
// as 0.
constexpr std::uint32_t kHighCores = 6;
constexpr std::uint64_t kLowRamMb = 6144;
constexpr std::uint64_t kMediumIntegratedRamMb = 12288;
constexpr std::uint64_t kHighRamMb = 15360;
constexpr std::uint64_t kHighVramMb = 3072;

// Built once and shared by the string parser and the JSON decoder.
std::initializer_list<std::pair<std::string_view, GraphicsChoice>> choice_variants() {
  static const std::initializer_list<std::pair<std::string_view, GraphicsChoice>> v{
      {"auto", GraphicsChoice::Auto},
      {"low", GraphicsChoice::Low},
      {"medium", GraphicsChoice::Medium},
      {"high", GraphicsChoice::High}};
  return v;
}

struct SavedChoice {
  GraphicsChoice choice = GraphicsChoice::Auto;
};

}  // namespace
}  // namespace provision

template <>
struct core::json::Record<provision::SavedChoice> {
  static constexpr std::string_view name = "struct SavedChoice";
  static constexpr auto fields = std::make_tuple(core::json::with_default("choice", &provision::SavedChoice::choice));
};

namespace provision {

std::string_view graphics_choice_text(GraphicsChoice c) { return kChoiceTexts.at(static_cast<std::size_t>(c)); }
std::string_view graphics_choice_label(GraphicsChoice c) { return kChoiceLabels.at(static_cast<std::size_t>(c)); }
std::string_view graphics_preset_text(GraphicsPreset p) { return kPresetTexts.at(static_cast<std::size_t>(p)); }

std::expected<GraphicsChoice, std::string> graphics_choice_from_str(std::string_view text) {
  for (const auto& [name, value] : choice_variants()) {
    if (text == name) return value;
  }
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `auto`, `low`, `medium`, `high`", text));
}

// Relies on Low, Medium and High being one above their preset. For example, Medium is 2, so it
// becomes preset 1, which is Medium.
std::optional<GraphicsPreset> preset_of_choice(GraphicsChoice c) {
  if (c == GraphicsChoice::Auto) return std::nullopt;
  return static_cast<GraphicsPreset>(static_cast<std::uint8_t>(c) - 1);
}

// A missing or unreadable file and a file that fails to decode both fall back to Auto, so the
// caller never sees an error.
GraphicsChoice load_saved_choice(const fs::path& app_data_dir) {
  auto text = core::read_file(app_data_dir / "graphics.json");
  if (!text) return GraphicsChoice::Auto;
  auto saved = core::json::decode<SavedChoice>(*text);
  return saved ? saved->choice : GraphicsChoice::Auto;
}

std::string saved_choice_json(GraphicsChoice c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["choice"] = std::string(graphics_choice_text(c));
  return pretty_json(j);
}

// The checks run in order. Few cores, little RAM or a software renderer give Low at once. High
// needs all of its conditions together. Worked cases: 8 cores, 16384 MB and a discrete GPU of
// unknown VRAM give High. 4 cores, 12288 MB and an integrated GPU give Medium. The same machine
// with 8192 MB gives Low.
GraphicsPreset auto_preset(const HwProfile& p) {
  const std::uint64_t ram = p.ram_mb.value_or(0);
  if (p.cpu_cores < kLowCores || ram < kLowRamMb || p.software) return GraphicsPreset::Low;
  if (ram >= kHighRamMb && !p.integrated && p.cpu_cores >= kHighCores && (!p.vram_mb || *p.vram_mb >= kHighVramMb)) {
    return GraphicsPreset::High;
  }
  if (!p.integrated || ram >= kMediumIntegratedRamMb) return GraphicsPreset::Medium;
  return GraphicsPreset::Low;
}

GraphicsPreset effective_preset(GraphicsChoice choice, const HwProfile& profile) {
  if (auto p = preset_of_choice(choice)) return *p;
  return auto_preset(profile);
}

// Gives the same result as effective_preset, but detects hardware only when the saved choice is
// auto.
GraphicsPreset preset_in_force(const MachineEnv& env) {
  GraphicsChoice choice = env.app_data_dir ? load_saved_choice(*env.app_data_dir) : GraphicsChoice::Auto;
  if (auto p = preset_of_choice(choice)) return *p;
  return auto_preset(load_hw_profile(env));
}

}  // namespace provision

std::expected<provision::GraphicsChoice, core::json::Error> core::json::Decoder<provision::GraphicsChoice>::decode(
    const core::json::Node& node) {
  return core::json::read_unit_variant(node, name, provision::choice_variants());
}
