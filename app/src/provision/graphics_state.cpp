/*
 * Turns a graphics preset into the mod's TOML settings and merges only those keys into the
 * player's config file under a process-wide lock. The file is written beside the config and
 * renamed over it. graphics_state gathers what the settings screen shows. set_graphics_blocking
 * saves the choice, reads it back and applies it. The pre-launch path applies the saved choice and
 * only logs the outcome. Both the set and pre-launch paths pass the app data folder as the game
 * folder.
 */
#include "provision/graphics_state.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/logger.hpp"
#include "provision/config_merge.hpp"
#include "provision/memory_settings.hpp"
#include "provision/settings_file.hpp"

namespace provision {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "app_lib::graphics";

struct DhSetting {
  std::string_view section;
  std::string_view key;
  std::array<std::string_view, 3> values;  // low, medium, high
};

// Distant Horizons stays on in every preset; the presets differ only in how
// much work it does. Key names are those Distant Horizons 3.3.3 generates;
// no radius exceeds the server's 256 chunks.
constexpr DhSetting kDhSettings[] = {
    {"common.multiThreading", "numberOfThreads", {"1", "3", "6"}},
    {"common.multiThreading", "threadRunTimeRatio", {"\"0.5\"", "\"0.75\"", "\"1.0\""}},
    {"common.worldGenerator", "generatorPlan", {"\"DISABLED\"", "\"SURFACE_ONLY\"", "\"SURFACE_THEN_CHUNKS\""}},
    {"client.advanced.debugging", "rendererMode", {"\"DEFAULT\"", "\"DEFAULT\"", "\"DEFAULT\""}},
    {"client.advanced.graphics", "enableAntiAliasing", {"false", "false", "true"}},
    {"client.advanced.graphics", "enableSsao", {"false", "false", "true"}},
    {"client.advanced.graphics.fog", "enableDhFog", {"false", "true", "true"}},
    {"client.advanced.graphics.noiseTexture", "enableNoiseTexture", {"false", "true", "true"}},
    {"client.advanced.graphics.quality", "lodChunkRenderDistanceRadius", {"48", "128", "256"}},
    {"client.advanced.graphics.quality", "horizontalQuality", {"\"LOWEST\"", "\"MEDIUM\"", "\"HIGH\""}},
    {"client.advanced.graphics.quality", "verticalQuality", {"\"HEIGHT_MAP\"", "\"MEDIUM\"", "\"HIGH\""}},
    {"client.advanced.graphics.quality", "maxHorizontalResolution", {"\"CHUNK\"", "\"TWO_BLOCKS\"", "\"BLOCK\""}},
    {"client.advanced.graphics.quality", "ditherDhFade", {"false", "true", "true"}},
};

// Entries are grouped by section, so each section header appears once. This holds only while the
// table keeps entries of the same section next to each other. For Low, the output starts with the
// comment line, then "[common.multiThreading]" and then a tab-indented "numberOfThreads = 1". A
// blank line goes before every section header except the first.
std::string build_preset_text(GraphicsPreset preset) {
  const auto index = static_cast<std::size_t>(preset);
  std::string text = fmt::format(
      "# Quarvelin {} graphics preset: Distant Horizons stays on in every preset and the presets differ only in "
      "how much it does; the launcher sets only these keys inside the player's own file; key names as generated "
      "by Distant Horizons 3.3.3; no radius exceeds the server's 256 chunks.\r\n",
      graphics_preset_text(preset));
  std::string_view section;
  for (const DhSetting& s : kDhSettings) {
    if (s.section != section) {
      if (!section.empty()) text += "\r\n";
      section = s.section;
      text += fmt::format("[{}]\r\n", section);
    }
    text += fmt::format("\t{} = {}\r\n", s.key, s.values[index]);
  }
  return text;
}

// A launch and a set_graphics may apply at the same moment; they share the
// temporary file, and each must merge into the other's result.
std::mutex& dh_file_mutex() {
  // A function-local static, so it is created on first use and one mutex serves every caller.
  static std::mutex m;
  return m;
}

}  // namespace

// Each preset's text is built once, on the first call. The returned view points into static
// storage and stays valid for the whole run.
std::string_view dh_preset_text(GraphicsPreset p) {
  static const std::array<std::string, 3> texts{build_preset_text(GraphicsPreset::Low),
                                                build_preset_text(GraphicsPreset::Medium),
                                                build_preset_text(GraphicsPreset::High)};
  return texts.at(static_cast<std::size_t>(p));
}

// The temporary file is "config/DistantHorizons.wbx-tmp". The lock is held from the read through
// the rename, so two applies cannot merge against the same old text.
std::expected<int, std::string> apply_dh_preset(const fs::path& game_dir, GraphicsPreset preset) {
  const fs::path folder = game_dir / "config";
  const fs::path file = folder / "DistantHorizons.toml";
  fs::path temp = file;
  temp.replace_extension("wbx-tmp");

  std::lock_guard lock(dh_file_mutex());
  std::string existing;
  bool exists = false;
  // A missing file, or a path whose folder part is not a directory, counts as empty. Any other
  // read error stops the apply before anything is written.
  if (auto read = core::read_file(file)) {
    existing = std::move(*read);
    exists = true;
  } else if (!read.error().missing() && read.error().code != std::errc::not_a_directory) {
    // Replacing it would lose every setting the player has.
    return std::unexpected(read.error().message);
  }

  std::string merged = merge_kv_text(existing, parse_kv_entries(dh_preset_text(preset), true), true);
  // An existing file that the merge leaves unchanged is not rewritten and counts as 0 files
  // changed. A file that was absent is always written.
  if (exists && merged == existing) return 0;

  if (auto made = core::ensure_dir(folder); !made) return std::unexpected(made.error());
  if (auto written = core::write_new_file(temp, merged); !written) {
    return std::unexpected(fmt::format("failed to write config: {}", written.error().code.message()));
  }
  std::error_code ec;
  // Renaming onto the config replaces it in one step, so a reader sees either the old text or the
  // merged text.
  fs::rename(temp, file, ec);
  if (ec) return std::unexpected(fmt::format("failed to replace config: {}", ec.message()));
  return 1;
}

GraphicsState graphics_state(const MachineEnv& env) {
  GraphicsState s;
  s.profile = load_hw_profile(env);
  s.choice = env.app_data_dir ? load_saved_choice(*env.app_data_dir) : GraphicsChoice::Auto;
  s.auto_preset = auto_preset(s.profile);
  // An explicit choice wins; auto falls back to the preset detected from the hardware.
  s.effective = preset_of_choice(s.choice).value_or(s.auto_preset);
  s.xmx_mb = memory_settings(env).ram_mb;
  return s;
}

std::expected<GraphicsState, std::string> set_graphics_blocking(const MachineEnv& env, GraphicsChoice choice) {
  auto dir = resolve_app_data_dir(env);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = core::ensure_dir(*dir); !made) return std::unexpected(made.error());
  if (auto saved = save_settings_file(*dir / "graphics.json", saved_choice_json(choice)); !saved) {
    return std::unexpected(fmt::format("failed to save graphics.json: {}", saved.error()));
  }

  HwProfile profile = load_hw_profile(env);
  // Reads the choice back from disk instead of using the argument, so the preset applied is the
  // one the next launch will also load.
  GraphicsChoice saved = load_saved_choice(*dir);
  GraphicsPreset preset = effective_preset(saved, profile);
  if (auto applied = apply_dh_preset(*dir, preset); !applied) return std::unexpected(applied.error());
  core::log_info(kLogTarget, "graphics set to {}, preset {}", graphics_choice_label(saved),
                 graphics_preset_text(preset));
  // Builds the returned state anew from env, including a fresh hardware profile and heap size.
  return graphics_state(env);
}

// Without an app data folder, nothing is applied and nothing is logged.
void apply_graphics_before_launch(const MachineEnv& env) {
  if (!env.app_data_dir) return;
  HwProfile profile = load_hw_profile(env);
  GraphicsPreset preset = effective_preset(load_saved_choice(*env.app_data_dir), profile);
  auto applied = apply_dh_preset(*env.app_data_dir, preset);
  if (applied) {
    core::log_info(kLogTarget, "graphics preset {} applied ({} file(s) changed)", graphics_preset_text(preset),
                   *applied);
  } else {
    core::log_warn(kLogTarget, "graphics preset {} not applied: {}", graphics_preset_text(preset), applied.error());
  }
}

}  // namespace provision
