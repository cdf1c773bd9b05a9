// The tray icon through Shell_NotifyIconW: its menu opens on a right click,
// and clicks on the icon reach TraySpec::on_icon.
#pragma once

#include <windows.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace platform::win {

// The message the icon sends its owner window; wParam is the icon's number.
inline constexpr UINT kTrayMessage = WM_APP + 2;

// The message Explorer broadcasts to top-level windows when the taskbar is
// made anew (Explorer restarted, or started after the launcher): every icon
// is gone from the notification area and must be added again.
UINT taskbar_created_message();

class NotifyIcon {
 public:
  // `owner` receives kTrayMessage and the menu's WM_COMMAND. When the
  // notification area is not there yet (an autostart before the shell is
  // up) the icon waits, hidden, for show() on taskbar_created_message().
  static std::expected<std::unique_ptr<NotifyIcon>, std::string> create(TraySpec spec, HWND owner, UINT number);
  ~NotifyIcon();
  // Adds the icon to the notification area again, with its tooltip; true
  // when it is there. For taskbar_created_message() and for retries.
  bool show();
  bool shown() const { return shown_; }
  void set_tooltip(const std::string& text);
  // The mouse message of a kTrayMessage (its lParam's low word).
  void on_mouse(UINT mouse_message);
  // True when the command belonged to this icon's menu.
  bool on_command(UINT command);
  UINT number() const { return number_; }

 private:
  NotifyIcon(TraySpec spec, HWND owner, UINT number) : spec_(std::move(spec)), owner_(owner), number_(number) {}
  void show_menu();
  TraySpec spec_;
  HWND owner_;
  UINT number_;
  HICON icon_ = nullptr;
  HMENU menu_ = nullptr;
  std::string tooltip_;
  bool shown_ = false;
};

// Takes every icon of this process out of the notification area. For a
// process about to end without unwinding (an update's relaunch): Windows
// would otherwise leave its icon there until the mouse passes over it.
void remove_all_icons();

// The icon event a mouse message on the icon stands for; none for messages
// the launcher does not pass on.
std::optional<TrayIconEvent> tray_event_of(UINT mouse_message);
// The command number of menu item `index`, and back.
UINT menu_command(std::size_t index);
std::optional<std::size_t> menu_index(UINT command, std::size_t items);

// Icons from RGBA pixels and back; the caller destroys the icon.
std::expected<HICON, std::string> icon_from_rgba(const RgbaImage& image);
std::expected<RgbaImage, std::string> rgba_from_icon(HICON icon);
// The program's own application icon (resource 32512) at the system's
// large-icon size.
std::expected<RgbaImage, std::string> load_program_icon();

}  // namespace platform::win
