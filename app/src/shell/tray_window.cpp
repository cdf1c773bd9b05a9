/*
 * Connects the tray icon, the main window's close button, quitting and the hand-over from a second
 * start to the platform shell held in App. build_tray records in app.tray_available whether an
 * icon was created, and the close handler reads that flag to choose between hiding the window and
 * minimising it. Tray menu picks and icon clicks come back through on_tray_menu_event and
 * on_tray_icon_event, which either show the window or quit. Quitting while a game runs goes to the
 * page as a "quit-requested" event instead.
 */
#include "shell/tray_window.hpp"

#include "core/logger.hpp"

namespace shell {

std::optional<platform::MainWindowRequests> get_main_window(App& app) { return platform::get_main_window(app.shell); }

void show_main_window(App& app) { platform::show_main_window(app.shell); }

void set_tray_tooltip_text(App& app, const std::string& text) { platform::set_tray_tooltip_text(app.shell, text); }

bool tray_available(const App& app) { return app.tray_available.load(); }

static void show_and_focus(App& app) {
  if (auto w = get_main_window(app)) {
    w->show();
    w->set_focus();
  }
}

std::expected<void, std::string> build_tray(App& app) {
  // Cleared first so that every early return below leaves it false; only a created tray sets it
  // true.
  app.tray_available = false;
  platform::TraySpec spec;
  spec.id = kTrayId;
  spec.menu = {{"show", "Show launcher", true}, {"quit", "Quit", true}};
  // A left click is handled by on_tray_icon_event, which shows the window, so the menu does not
  // open on it.
  spec.menu_on_left_click = false;
  // Both callbacks capture app by reference, so app must outlive the tray.
  spec.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  spec.on_icon = [&app](const platform::TrayIconEvent& ev) { on_tray_icon_event(app, ev); };
  // Without an icon there is nothing to show in the tray; the launcher still
  // starts and its window minimises instead of hiding.
  if (!app.context || !app.context->default_window_icon) {
    core::log_warn("app_lib::startup", "tray icon unavailable: missing default window icon");
    // Success is returned because a missing icon only costs the tray, not the start.
    return {};
  }
  spec.icon = *app.context->default_window_icon;
  auto created = app.shell.create_tray(std::move(spec));
  if (!created) {
    core::log_warn("app_lib::startup", "tray icon unavailable: {}", created.error());
    return {};
  }
  app.tray_available = true;
  return {};
}

void on_tray_menu_event(App& app, const std::string& id) {
  if (id == "quit") {
    if (game_running(app)) {
      // The page asks the user; it calls quit_app when they confirm.
      show_and_focus(app);
      app.shell.emit_event("quit-requested", nullptr);
      return;
    }
    quit_launcher(app);
  } else if (id == "show") {
    show_and_focus(app);
  }
}

void on_tray_icon_event(App& app, const platform::TrayIconEvent& ev) {
  if (ev.kind == platform::TrayIconEvent::Kind::Click && ev.button == platform::MouseButton::Left &&
      ev.state == platform::ButtonState::Up)
    show_main_window(app);
}

bool on_main_window_close_requested(App& app) {
  if (auto w = get_main_window(app)) {
    if (tray_available(app))
      w->hide();
    else
      w->minimize();
  }
  // Returns true whether or not a window was found.
  return true;
}

void attach_main_window_close(App& app) {
  if (auto* w = app.shell.main_window()) w->on_close_requested([&app] { return on_main_window_close_requested(app); });
}

void quit_launcher(App& app) {
  core::log_info("app_lib::startup", "quitting");
  // The tunnel is stopped before the tray and window go and the loop exits.
  shutdown_tunnel(app);
  // Gone from the notification area before the process ends.
  app.shell.remove_tray(kTrayId);
  if (auto* w = app.shell.main_window()) w->destroy();
  app.shell.exit(0);
}

// The arguments and working directory of the second start are not used.
void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
  core::log_info("app_lib::startup", "a second start handed over; showing the window");
  show_and_focus(app);
}

}  // namespace shell
