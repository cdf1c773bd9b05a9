// The fixed description of the application: identity, the one window, the
// content policy, the embedded front end, the default icon, the sidecars and
// the self-updater's defaults. Nothing here changes at run time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "shell/assets.hpp"

namespace shell {

struct MainWindowSpec {
  std::string label = "main";
  std::string start_page = "/index.html";
  std::string title;
  int width = 900, height = 620;
  int min_width = 760, min_height = 520;
};

struct AppContext {
  std::optional<std::string> product_name;
  std::string version;
  std::string identifier;
  MainWindowSpec window;
  std::string content_security_policy;
  AssetSet assets;
  std::optional<platform::RgbaImage> default_window_icon;
  std::vector<std::string> sidecars;
  nlohmann::json plugins;
  std::string dev_url;  // empty in release builds
  // Warnings found while building, logged once the logger has its file.
  std::vector<std::string> warnings;
};

inline constexpr const char* kProductName = "Quarvelin Launcher";
inline constexpr const char* kIdentifier = "com.ovk.quarvelin-launcher";

// The default window icon is read from icons/128x128.png in `resource_dir`;
// a missing or unreadable icon leaves the context without one.
AppContext build_app_context(const AssetSet& assets, const std::filesystem::path& resource_dir);

// The version fixed at build time and the nine-character source revision.
const char* build_version();
const char* build_revision();

}  // namespace shell
