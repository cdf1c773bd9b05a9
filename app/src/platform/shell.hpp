// What the launcher asks of the desktop shell: the one window, the tray icon,
// events to the page, work posted to the window thread, and the exit.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

// Every operation is best effort: a failure leaves the window as it was.
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void minimize() = 0;
  virtual void unminimize() = 0;
  virtual void set_focus() = 0;
  // Removes the window without a close request.
  virtual void destroy() = 0;
  // The handler runs on a close request and returns true to prevent the close.
  virtual void on_close_requested(std::function<bool()> handler) = 0;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, row by row
};

struct TraySpec {
  std::string id;
  RgbaImage icon;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // The window labelled "main", or nullptr once it is gone. Window thread only.
  virtual Window* main_window() = 0;
  // Whether the main window still exists; callable from any thread.
  virtual bool has_main_window() { return main_window() != nullptr; }

  virtual std::expected<void, std::string> create_tray(TraySpec spec) = 0;
  virtual void set_tray_tooltip(const std::string& id, const std::string& text) = 0;
  // Nothing happens when no tray icon has that id.
  virtual void remove_tray(const std::string& id) = 0;

  // Callable from any thread; listeners get events in the order they were sent.
  virtual void emit_event(const std::string& name, nlohmann::ordered_json payload) = 0;
  // Runs `fn` on the window thread, in posting order.
  virtual void post(std::function<void()> fn) = 0;
  // Leaves the event loop; the process then ends with `code`.
  virtual void exit(int code) = 0;

  virtual std::optional<std::filesystem::path> app_data_dir() = 0;
  virtual std::filesystem::path resource_dir() = 0;
};

// Login autostart: the program started without arguments when the user logs in.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
  virtual bool is_enabled() = 0;
};

// The main window as any thread sees it: each operation is a request that
// runs later on the window thread, in the order made, and does nothing when
// the window is gone by then.
class MainWindowRequests {
 public:
  explicit MainWindowRequests(Shell& shell) : shell_(&shell) {}
  void show() const;
  void hide() const;
  void minimize() const;
  void unminimize() const;
  void set_focus() const;

 private:
  void request(void (Window::*op)()) const;
  Shell* shell_;
};

// The running desktop for modules that do not know the application shell
// (the game's window watchers): installed once the window exists. Before
// that, and in tests that install none, the calls below do nothing.
struct Desktop {
  Shell* shell = nullptr;
  // Set by setup when the tray icon was built.
  const std::atomic<bool>* tray_available = nullptr;
};
void set_desktop(Desktop desktop);

inline constexpr const char* kMainTrayId = "main-tray";

// The window labelled "main", or nothing when there is none.
std::optional<MainWindowRequests> get_main_window(Shell& shell);
std::optional<MainWindowRequests> get_main_window();
// Un-minimises, shows and focuses the main window; nothing without one.
void show_main_window(Shell& shell);
void show_main_window();
// Tooltip of the tray icon "main-tray" (on the window thread); nothing
// when that icon does not exist.
void set_tray_tooltip_text(Shell& shell, const std::string& text);
void set_tray_tooltip_text(const std::string& text);
// Whether the tray icon was created at start; false before setup.
bool tray_available();

}  // namespace platform
