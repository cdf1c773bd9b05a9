// The player's graphics choice ("graphics.json"), the automatic preset the
// hardware calls for, and the preset in force that the Distant Horizons
// file, the default heap size and the mod pack filter all share.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "provision/hardware.hpp"

namespace provision {

enum class GraphicsChoice : std::uint8_t { Auto = 0, Low = 1, Medium = 2, High = 3 };
enum class GraphicsPreset : std::uint8_t { Low = 0, Medium = 1, High = 2 };

std::string_view graphics_choice_text(GraphicsChoice c);  // "auto", "low", ...
std::string_view graphics_choice_label(GraphicsChoice c);  // "Auto", "Low", ... for log lines
std::string_view graphics_preset_text(GraphicsPreset p);  // "low", "medium", "high"

// The choice of that exact (lower-case) text, or an error naming the four.
std::expected<GraphicsChoice, std::string> graphics_choice_from_str(std::string_view text);

// The preset of the same name; nothing for auto.
std::optional<GraphicsPreset> preset_of_choice(GraphicsChoice c);

// The saved choice; auto when the file is missing, unreadable, broken or
// names no known choice.
GraphicsChoice load_saved_choice(const std::filesystem::path& app_data_dir);

// "graphics.json" as written for a choice.
std::string saved_choice_json(GraphicsChoice c);

GraphicsPreset auto_preset(const HwProfile& profile);

// The choice's preset, or the automatic one when the choice is auto.
GraphicsPreset effective_preset(GraphicsChoice choice, const HwProfile& profile);

// The preset in force now: the saved choice (auto without a folder) over the
// hardware profile.
GraphicsPreset preset_in_force(const MachineEnv& env);

}  // namespace provision

template <>
struct core::json::Encoder<provision::GraphicsChoice> {
  static nlohmann::ordered_json encode(provision::GraphicsChoice c) {
    return std::string(provision::graphics_choice_text(c));
  }
};

template <>
struct core::json::Encoder<provision::GraphicsPreset> {
  static nlohmann::ordered_json encode(provision::GraphicsPreset p) {
    return std::string(provision::graphics_preset_text(p));
  }
};

// A command argument: the name as a string, or an object holding that one
// name as its only key with a null value.
template <>
struct core::json::Decoder<provision::GraphicsChoice> {
  static constexpr std::string_view name = "enum GraphicsChoice";
  static std::expected<provision::GraphicsChoice, core::json::Error> decode(const core::json::Node& node);
};
