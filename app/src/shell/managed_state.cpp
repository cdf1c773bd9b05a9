#include "shell/managed_state.hpp"

#include "shell/app.hpp"

namespace shell {

// Until the configuration reader lands, every start runs with the defaults.
std::expected<LauncherSettings, std::string> load_launcher_settings(App&) { return LauncherSettings{}; }

void start_background_update_check(App&, const LauncherSettings&) {}

std::expected<void, std::string> register_managed_state(App&, const LauncherSettings&) { return {}; }

void shutdown_tunnel(App&) {}

bool game_running(App&) { return false; }

}  // namespace shell
