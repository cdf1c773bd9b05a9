/*
 * Runs setup on an App in a fixed order: record the data folder, load the settings, sync
 * autostart, build the tray and the close hook, start the update check, and register state. A
 * failure in the settings, the tray or the state ends setup with that error.
 */
#include "shell/setup.hpp"

#include "core/logger.hpp"
#include "shell/panic.hpp"
#include "shell/tray_window.hpp"

namespace shell {

std::expected<void, std::string> setup_app(App& app, const SetupSteps& steps) {
  // First, so a panic from here on can leave its pending crash file.
  if (auto dir = app.shell.app_data_dir()) store_app_data_dir(*dir);

  auto settings = steps.load_settings(app);
  if (!settings) return std::unexpected("launcher config error: " + settings.error());

  if (app.autostart) {
    auto r = settings->autostart_on_login ? app.autostart->enable() : app.autostart->disable();
    // An autostart failure is only logged, and setup goes on.
    if (!r) core::log_warn("app_lib::startup", "failed to update autostart registration: {}", r.error());
  }

  if (auto r = build_tray(app); !r) return r;
  attach_main_window_close(app);
  steps.start_update_check(app, *settings);

  if (auto r = steps.register_state(app, *settings); !r) return r;
  core::log_info("app_lib::startup", "setup complete");
  return {};
}

}  // namespace shell
