// The desktop shell on GTK 3 and WebKitGTK 4.1: the main window with the
// embedded front end served from a custom scheme, the script bridge, the tray
// icon and the window thread's work queue.
#pragma once

#include <atomic>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/invoke.hpp"
#include "platform/shell.hpp"
#include "platform/web_bridge.hpp"
#include "platform/window_host.hpp"

namespace platform::gtk {

class IndicatorTray;

using AssetReply = platform::AssetReply;
using AssetResolver = platform::AssetResolver;
using WindowOptions = platform::WindowOptions;
using GtkShellOptions = platform::HostOptions;

class GtkShell final : public WindowHost {
 public:
  // Fails when GTK cannot start (no display).
  static std::expected<std::unique_ptr<GtkShell>, std::string> create(GtkShellOptions options);
  ~GtkShell() override;

  void set_invoke_handler(InvokeHandler handler) override;

  // Creates the main window, runs `on_ready` once from the loop, then serves
  // events until exit(); returns the exit code.
  int run(std::function<void()> on_ready) override;

  Window* main_window() override;
  bool has_main_window() override { return window_alive_.load(); }
  std::expected<void, std::string> create_tray(TraySpec spec) override;
  void set_tray_tooltip(const std::string& id, const std::string& text) override;
  void remove_tray(const std::string& id) override;
  void post(std::function<void()> fn) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> app_data_dir() override { return options_.app_data_dir; }
  std::filesystem::path resource_dir() override { return options_.resource_dir; }

  std::string start_uri() const;
  bool is_app_uri(const std::string& uri) const;

  struct Impl;

 private:
  friend struct Callbacks;
  void become_ready();
  void listeners_for_reload();
  void recheck_pointer_target();
  explicit GtkShell(GtkShellOptions options);
  void drain_queue();
  void create_main_window();
  void deliver_event(const std::string& name, const nlohmann::ordered_json& payload) override;

  GtkShellOptions options_;
  std::unique_ptr<Impl> impl_;
  BridgeRouter bridge_;
  WorkQueue queue_;
  int exit_code_ = 0;
  std::atomic<bool> window_alive_{false};
  std::map<std::string, std::unique_ptr<IndicatorTray>> trays_;
};

// A modal error box with an OK button, on top of other windows. Returns when
// the user closed it; does nothing when GTK cannot start.
void show_error_dialog(const std::string& caption, const std::string& text);

}  // namespace platform::gtk
