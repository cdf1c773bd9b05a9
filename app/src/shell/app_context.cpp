/*
 * Builds the AppContext the shell runs with from compile-time constants, the given asset set and
 * the resource directory, and supplies the build's version and revision strings. Build macros fall
 * back to defaults when the build leaves them undefined. A window icon that fails to load becomes
 * a warning in the context instead of an error, so a context is always returned.
 */
#include "shell/app_context.hpp"

#include <fmt/format.h>

#include "core/launcher_version.hpp"
#include "shell/host.hpp"

#ifndef LAUNCHER_REVISION
// Used when the build defines no revision; build_revision returns it unchanged.
#define LAUNCHER_REVISION "000000000"
#endif
#ifndef LAUNCHER_DEV_URL
#define LAUNCHER_DEV_URL ""
#endif

namespace shell {

// A literal, so the view ends in a terminating zero.
const char* build_version() { return core::kLauncherVersion.data(); }
const char* build_revision() { return LAUNCHER_REVISION; }

namespace {
// Placeholder update key (minisign, base64 of the public key file); the
// configuration's update section replaces it.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTc1NUE5MTdBRkMxRTc5NwpSV1NYNThHdkY2bFZweUhSQm1H"
    "TVFqMkpCSndUYUdLZkNqTU9XNnI1NkNQd1JoV0wvYnY0Y0Y5NQo=";
}  // namespace

AppContext build_app_context(const AssetSet& assets, const std::filesystem::path& resource_dir) {
  AppContext c{.product_name = kProductName,
               .version = build_version(),
               .identifier = kIdentifier,
               .window = {},
               .content_security_policy = std::string(kContentSecurityPolicy),
               .assets = assets,
               .default_window_icon = std::nullopt,
               .sidecars = {"binaries/easytier-core", "binaries/easytier-cli"},
               .plugins = nlohmann::json::object(),
               .dev_url = LAUNCHER_DEV_URL,
               .warnings = {}};
  c.window.title = kProductName;
  // The updater plugin section lists its two endpoints in order, next to the key above.
  c.plugins["updater"] = {
      {"endpoints",
       {"https://downloads.quarvelin.example/launcher/latest.json",
        "https://mirror.quarvelin.example/downloads/latest.json"}},
      {"pubkey", kUpdaterPubkey}};

  // On failure the context keeps no default icon and carries the reason among its warnings.
  auto icon = host::load_window_icon(resource_dir);
  if (icon)
    c.default_window_icon = std::move(*icon);
  else
    c.warnings.push_back(fmt::format(
        "failed to load the default window icon from the application icon resource: {}", icon.error()));
  return c;
}

}  // namespace shell
