/*
 * Turns the tunnel configuration into usable values: durations scaled by config_second, the
 * profile override from the environment, the sidecar folder and backend addresses.
 */
#include "tunnel/tunnel_env.hpp"

#include <algorithm>

#include "core/path_text.hpp"
#include "core/utf8.hpp"

namespace tunnel {

core::Duration config_seconds(const TunnelSettings& settings, std::uint64_t n) {
  // A zero or negative config_second counts as one tick, so the division is never by zero. n is
  // capped at the largest count that fits, so the product cannot overflow.
  const auto unit = std::max<core::Duration::rep>(settings.config_second.count(), 1);
  const auto max_units = static_cast<std::uint64_t>(core::Duration::max().count() / unit);
  return settings.config_second * static_cast<core::Duration::rep>(std::min(n, max_units));
}

std::optional<std::string> profile_from_environment() {
  // Not getenv: on Windows its copy is in the ANSI code page.
  auto value = core::env_utf8("OVK_TUNNEL_PROFILE");
  if (!value || !core::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::filesystem::path default_sidecar_dir(const std::filesystem::path& exe_dir) { return exe_dir / "binaries"; }

std::string backend_url(const shell::AppConfig& config, std::string_view path) {
  std::string_view base = config.backend.api_base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

}  // namespace tunnel
