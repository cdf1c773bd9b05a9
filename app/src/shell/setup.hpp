#pragma once

#include <expected>
#include <functional>
#include <string>

#include "shell/app.hpp"

namespace shell {

// The steps setup calls out to; the defaults are the seams of managed_state.hpp.
struct SetupSteps {
  std::function<std::expected<LauncherSettings, std::string>(App&)> load_settings = load_launcher_settings;
  std::function<void(App&, const LauncherSettings&)> start_update_check = start_background_update_check;
  std::function<std::expected<void, std::string>(App&, const LauncherSettings&)> register_state =
      register_managed_state;
};

// Runs once on the window thread before any command is served.
std::expected<void, std::string> setup_app(App& app, const SetupSteps& steps = {});

}  // namespace shell
