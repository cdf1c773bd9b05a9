// The tray icon and its menu, the main window's close button, quit and the
// hand-over from a second start. The handlers run on the window thread; the
// window and tray helpers may be called from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "shell/app.hpp"

namespace shell {

inline constexpr const char* kTrayId = platform::kMainTrayId;

// The window labelled "main", or nothing once it is gone. Its operations are
// requests to the window thread.
std::optional<platform::MainWindowRequests> get_main_window(App& app);
// Restores from minimised, shows and focuses; nothing when there is no window.
void show_main_window(App& app);
// Sets the tooltip of "main-tray" when it exists (the indicator's title on
// desktops whose tray has no tooltips).
void set_tray_tooltip_text(App& app, const std::string& text);
// Whether the tray icon was created at start; any thread.
bool tray_available(const App& app);

// Fails only when the menu cannot be made; a tray the desktop cannot show is
// a warning and leaves tray_available false.
std::expected<void, std::string> build_tray(App& app);
void on_tray_menu_event(App& app, const std::string& id);
void on_tray_icon_event(App& app, const platform::TrayIconEvent& event);
// Turns the close button into hide (tray present) or minimise.
void attach_main_window_close(App& app);
bool on_main_window_close_requested(App& app);
// Stops the tunnel, removes the tray icon, destroys the window and leaves the
// event loop with code 0. A running game is left alone. Window thread.
void quit_launcher(App& app);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace shell
