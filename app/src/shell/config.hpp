// The launcher configuration: one JSON file fixed per deployment (branding,
// sign-in providers, backend paths, tunnel, feature switches, self-update),
// read once at start-up and read-only afterwards.
//
// The records and their JSON declarations live in this header alone, so the
// modules below the shell (account, provision, tunnel, launch, update) can
// read a configuration without linking the shell. Finding and reading the
// file is config.cpp's.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace shell {

struct Branding {
  std::string app_name;
  std::string short_name;
  std::string logo_path;
  std::string accent_color;
  std::string theme = "auto";
};

struct AuthProvider {
  std::string id;
  std::string display_name;
  std::string authorize_url;
  std::string token_url;
  std::string client_id;
  std::string redirect_uri;
  std::vector<std::string> scopes;
};

struct AuthConfig {
  std::string active_provider;
  std::vector<AuthProvider> providers;
};

struct TunnelConfig {
  std::string bootstrap_path;
  std::string protocol = "easytier";
  std::uint64_t p2p_timeout_seconds = 25;
  std::uint64_t idle_timeout_minutes = 30;
  std::uint64_t play_wait_seconds = 45;
};

struct ModsConfig {
  std::string manifest_path;
};

struct RuntimeConfig {
  std::string manifest_path;
};

struct SkinsConfig {
  std::string me_path;
};

struct AccountConfig {
  std::string me_path;
};

// Where the game's own metadata and libraries come from. Absent means the
// public services; a deployment (or the local demo world) may point at a
// mirror with the top-level "gameServices" key of the file. It is not part of
// the configuration's records: get_config leaves it out.
struct GameServicesConfig {
  std::string version_manifest_base = "https://piston-meta.mojang.com";
  std::string asset_object_base = "https://resources.download.minecraft.net";
  std::string fabric_meta_base = "https://meta.fabricmc.net/v2/versions/loader";
  std::string fabric_maven_base = "https://maven.fabricmc.net";
  std::string neoforge_maven_base = "https://maven.neoforged.net/releases";
};

struct BackendConfig {
  std::string api_base_url;
  TunnelConfig tunnel;
  std::optional<ModsConfig> mods;
  std::optional<RuntimeConfig> runtime;
  std::optional<SkinsConfig> skins;
  std::optional<AccountConfig> account;
};

struct FeatureFlags {
  bool skin_changer = false;
  bool mod_sync = false;
  bool runtime_check = false;
  bool open_world_notice = false;
};

struct UpdateConfig {
  bool enabled = false;
  std::string feed_url;
  std::vector<std::string> fallback_feed_urls;
  std::string pubkey;
  std::uint64_t check_interval_minutes = 60;
  bool autostart_on_login = true;
};

struct AppConfig {
  Branding branding;
  AuthConfig auth;
  BackendConfig backend;
  FeatureFlags features;
  UpdateConfig update;
  // Read beside the record from the file's top-level "gameServices" key.
  std::optional<GameServicesConfig> game_services;
};

// Where the file is looked for: the environment value (used unchanged, even
// when no file is there), else config/launcher.config.json in the program's
// own folder (used even when missing, so the error names it).
struct ConfigSources {
  // LAUNCHER_CONFIG_PATH when set and valid UTF-8.
  std::optional<std::string> env_path;
  // The program's folder, when the shell could resolve it; without it the
  // file is looked for below the current folder.
  std::optional<std::filesystem::path> resource_dir;
};

inline constexpr std::string_view kConfigEnvVar = "LAUNCHER_CONFIG_PATH";

// The sources as this process sees them.
ConfigSources config_sources(std::optional<std::filesystem::path> resource_dir);

std::filesystem::path resolve_config_path(const ConfigSources& sources);

// The whole text as one configuration; errors read
// "failed to parse launcher config: <reader's text> at line L column C".
std::expected<AppConfig, std::string> parse_app_config(std::string_view text);

// Reads and parses one file; errors name the file:
// "failed to parse launcher config at <path>: <reader's text> at line L column C"
// or "failed to read launcher config at <path>: <system's reason>".
std::expected<AppConfig, std::string> read_app_config(const std::filesystem::path& path);

// Finds, logs and reads the configuration of this process.
std::expected<AppConfig, std::string> load_app_config(std::optional<std::filesystem::path> resource_dir);

// The answer of get_config: every key of every record, defaults filled in,
// absent backend sections as null, in the records' order.
nlohmann::ordered_json app_config_to_json(const AppConfig& config);

}  // namespace shell

namespace core::json {

template <>
struct Record<shell::Branding> {
  using T = shell::Branding;
  static constexpr std::string_view name = "struct Branding";
  static constexpr auto fields = std::make_tuple(
      required("appName", &T::app_name), with_default("shortName", &T::short_name),
      with_default("logoPath", &T::logo_path), required("accentColor", &T::accent_color),
      with_default("theme", &T::theme));
};

template <>
struct Record<shell::AuthProvider> {
  using T = shell::AuthProvider;
  static constexpr std::string_view name = "struct AuthProvider";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("displayName", &T::display_name),
      required("authorizeUrl", &T::authorize_url), with_default("tokenUrl", &T::token_url),
      with_default("clientId", &T::client_id), required("redirectUri", &T::redirect_uri),
      with_default("scopes", &T::scopes));
};

template <>
struct Record<shell::AuthConfig> {
  using T = shell::AuthConfig;
  static constexpr std::string_view name = "struct AuthConfig";
  static constexpr auto fields =
      std::make_tuple(required("activeProvider", &T::active_provider), required("providers", &T::providers));
};

template <>
struct Record<shell::TunnelConfig> {
  using T = shell::TunnelConfig;
  static constexpr std::string_view name = "struct TunnelConfig";
  static constexpr auto fields = std::make_tuple(
      required("bootstrapPath", &T::bootstrap_path), with_default("protocol", &T::protocol),
      with_default("p2pTimeoutSeconds", &T::p2p_timeout_seconds),
      with_default("idleTimeoutMinutes", &T::idle_timeout_minutes),
      with_default("playWaitSeconds", &T::play_wait_seconds));
};

template <>
struct Record<shell::ModsConfig> {
  static constexpr std::string_view name = "struct ModsConfig";
  static constexpr auto fields = std::make_tuple(required("manifestPath", &shell::ModsConfig::manifest_path));
};

template <>
struct Record<shell::RuntimeConfig> {
  static constexpr std::string_view name = "struct RuntimeConfig";
  static constexpr auto fields = std::make_tuple(required("manifestPath", &shell::RuntimeConfig::manifest_path));
};

template <>
struct Record<shell::SkinsConfig> {
  static constexpr std::string_view name = "struct SkinsConfig";
  static constexpr auto fields = std::make_tuple(required("mePath", &shell::SkinsConfig::me_path));
};

template <>
struct Record<shell::AccountConfig> {
  static constexpr std::string_view name = "struct AccountConfig";
  static constexpr auto fields = std::make_tuple(required("mePath", &shell::AccountConfig::me_path));
};

template <>
struct Record<shell::GameServicesConfig> {
  using T = shell::GameServicesConfig;
  static constexpr std::string_view name = "struct GameServicesConfig";
  static constexpr auto fields = std::make_tuple(
      with_default("versionManifestBase", &T::version_manifest_base),
      with_default("assetObjectBase", &T::asset_object_base), with_default("fabricMetaBase", &T::fabric_meta_base),
      with_default("fabricMavenBase", &T::fabric_maven_base),
      with_default("neoforgeMavenBase", &T::neoforge_maven_base));
};

template <>
struct Record<shell::BackendConfig> {
  using T = shell::BackendConfig;
  static constexpr std::string_view name = "struct BackendConfig";
  static constexpr auto fields = std::make_tuple(
      required("apiBaseUrl", &T::api_base_url), required("tunnel", &T::tunnel), optional("mods", &T::mods),
      optional("runtime", &T::runtime), optional("skins", &T::skins), optional("account", &T::account));
};

template <>
struct Record<shell::FeatureFlags> {
  using T = shell::FeatureFlags;
  static constexpr std::string_view name = "struct FeatureFlags";
  static constexpr auto fields = std::make_tuple(
      with_default("skinChanger", &T::skin_changer), with_default("modSync", &T::mod_sync),
      with_default("runtimeCheck", &T::runtime_check), with_default("openWorldNotice", &T::open_world_notice));
};

template <>
struct Record<shell::UpdateConfig> {
  using T = shell::UpdateConfig;
  static constexpr std::string_view name = "struct UpdateConfig";
  static constexpr auto fields = std::make_tuple(
      with_default("enabled", &T::enabled), with_default("feedUrl", &T::feed_url),
      with_default("fallbackFeedUrls", &T::fallback_feed_urls), with_default("pubkey", &T::pubkey),
      with_default("checkIntervalMinutes", &T::check_interval_minutes),
      with_default("autostartOnLogin", &T::autostart_on_login));
};

template <>
struct Record<shell::AppConfig> {
  using T = shell::AppConfig;
  static constexpr std::string_view name = "struct AppConfig";
  static constexpr auto fields =
      std::make_tuple(required("branding", &T::branding), required("auth", &T::auth),
                      required("backend", &T::backend), with_default("features", &T::features),
                      with_default("update", &T::update));
};

}  // namespace core::json
