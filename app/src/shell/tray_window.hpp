// The tray icon and its menu, the main window's close button, quit and the
// hand-over from a second start. All of it runs on the window thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "shell/app.hpp"

namespace shell {

inline constexpr const char* kTrayId = "main-tray";

platform::Window* get_main_window(App& app);
// Restores from minimised, shows and focuses; nothing when there is no window.
void show_main_window(App& app);

// Fails only when the menu cannot be made; a tray the desktop cannot show is
// a warning and leaves tray_available false.
std::expected<void, std::string> build_tray(App& app);
void on_tray_menu_event(App& app, const std::string& id);
void on_tray_icon_event(App& app, const platform::TrayIconEvent& event);
// Turns the close button into hide (tray present) or minimise.
void attach_main_window_close(App& app);
bool on_main_window_close_requested(App& app);
void quit_launcher(App& app);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
void set_tray_tooltip_text(App& app, const std::string& text);

}  // namespace shell
