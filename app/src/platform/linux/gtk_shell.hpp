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

namespace platform::gtk {

class IndicatorTray;

struct AssetReply {
  int status = 404;
  std::string mime = "text/plain; charset=utf-8";
  std::string body;
  std::string csp;  // sent as Content-Security-Policy when not empty
};

// Answers one request of the app's scheme; `path` is the decoded path without
// query or fragment ("/index.html").
using AssetResolver = std::function<AssetReply(const std::string& path)>;

struct WindowOptions {
  std::string title;
  int width = 900, height = 620;
  int min_width = 760, min_height = 520;
  std::optional<RgbaImage> icon;
};

struct GtkShellOptions {
  std::string scheme = "quarvelin";
  std::string host = "app";
  std::string start_path = "/index.html";
  // When set, the page comes from this address instead of the embedded assets
  // (a development build only).
  std::string dev_url;
  WindowOptions window;
  AssetResolver assets;
  std::optional<std::filesystem::path> app_data_dir;
  std::filesystem::path resource_dir;
  std::optional<std::filesystem::path> runtime_dir;
};

class GtkShell final : public Shell {
 public:
  // Fails when GTK cannot start (no display).
  static std::expected<std::unique_ptr<GtkShell>, std::string> create(GtkShellOptions options);
  ~GtkShell() override;

  void set_invoke_handler(InvokeHandler handler);

  // Creates the main window, runs `on_ready` once from the loop, then serves
  // events until exit(); returns the exit code.
  int run(std::function<void()> on_ready);

  Window* main_window() override;
  bool has_main_window() override { return window_alive_.load(); }
  std::expected<void, std::string> create_tray(TraySpec spec) override;
  void set_tray_tooltip(const std::string& id, const std::string& text) override;
  void remove_tray(const std::string& id) override;
  void emit_event(const std::string& name, nlohmann::ordered_json payload) override;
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
  explicit GtkShell(GtkShellOptions options);
  void drain_queue();
  void create_main_window();
  void handle_message(const std::string& text, Responder responder);
  void deliver_event(const std::string& name, const nlohmann::ordered_json& payload);

  GtkShellOptions options_;
  std::unique_ptr<Impl> impl_;
  InvokeHandler handler_;
  bool ready_ = false;
  std::vector<std::function<void()>> before_ready_;
  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;
  bool drain_scheduled_ = false;
  int exit_code_ = 0;
  std::atomic<bool> window_alive_{false};
  std::map<std::string, std::unique_ptr<IndicatorTray>> trays_;
  struct Listener {
    std::string event;
    double handler;
  };
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_event_id_ = 1;
};

// A modal error box with an OK button, on top of other windows. Returns when
// the user closed it; does nothing when GTK cannot start.
void show_error_dialog(const std::string& caption, const std::string& text);

}  // namespace platform::gtk
