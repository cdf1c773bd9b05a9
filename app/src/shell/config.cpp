#include "shell/config.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/path_text.hpp"
#include "core/utf8.hpp"

namespace fs = std::filesystem;

namespace shell {

namespace {
constexpr std::string_view kLogTarget = "app_lib::config";
}  // namespace

ConfigSources config_sources(std::optional<fs::path> resource_dir) {
  ConfigSources sources;
  if (auto value = core::env_utf8(std::string(kConfigEnvVar).c_str())) {
    // A value that is not text counts as unset.
    if (core::utf8::is_valid(*value)) sources.env_path = std::move(*value);
  }
  sources.resource_dir = std::move(resource_dir);
  return sources;
}

fs::path resolve_config_path(const ConfigSources& sources) {
  if (sources.env_path) return core::utf8_path(*sources.env_path);
  // The file beside the program, whether or not it is there: a missing one
  // is reported under the path that was looked at. Nothing of the machine
  // that built the program is tried (on a player's computer it names a
  // folder that does not exist; on the build machine, another tree's file).
  const fs::path relative = fs::path("config") / "launcher.config.json";
  return sources.resource_dir ? *sources.resource_dir / relative : relative;
}

namespace {
// The file's top level seen only for the mirror key, so the reader's texts
// keep the file's lines and columns.
struct MirrorSection {
  std::optional<GameServicesConfig> game_services;
};
}  // namespace
}  // namespace shell

template <>
struct core::json::Record<shell::MirrorSection> {
  static constexpr std::string_view name = "struct AppConfig";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::make_tuple(optional("gameServices", &shell::MirrorSection::game_services));
};

namespace shell {

namespace {
// The reader's own text, without saying what was read.
std::expected<AppConfig, std::string> decode_app_config(std::string_view text) {
  auto config = core::json::decode<AppConfig>(text);
  if (!config) return std::unexpected(config.error());
  // A configuration written as an array has no place for the mirror.
  auto root = core::json::decode<nlohmann::json>(text);
  if (root && root->is_object() && root->contains("gameServices")) {
    auto mirror = core::json::decode<MirrorSection>(text);
    if (!mirror) return std::unexpected(mirror.error());
    config->game_services = std::move(mirror->game_services);
  }
  return std::move(*config);
}
}  // namespace

std::expected<AppConfig, std::string> parse_app_config(std::string_view text) {
  auto config = decode_app_config(text);
  if (!config) return std::unexpected("failed to parse launcher config: " + config.error());
  return config;
}

std::expected<AppConfig, std::string> read_app_config(const fs::path& path) {
  auto text = core::read_file(path);
  if (!text) {
    return std::unexpected(fmt::format("failed to read launcher config at {}: {}", core::path_utf8(path),
                                       text.error().code.message()));
  }
  if (!core::utf8::is_valid(*text)) {
    return std::unexpected(
        fmt::format("failed to read launcher config at {}: stream did not contain valid UTF-8", core::path_utf8(path)));
  }
  // The player edits this file: the error says which one.
  auto config = decode_app_config(*text);
  if (!config)
    return std::unexpected(fmt::format("failed to parse launcher config at {}: {}", core::path_utf8(path), config.error()));
  return config;
}

std::expected<AppConfig, std::string> load_app_config(std::optional<fs::path> resource_dir) {
  fs::path path = resolve_config_path(config_sources(std::move(resource_dir)));
  core::log_info(kLogTarget, "loading launcher config from {}", core::path_utf8(path));
  return read_app_config(path);
}

nlohmann::ordered_json app_config_to_json(const AppConfig& config) { return core::json::encode(config); }

}  // namespace shell
