// The desktop shell on Windows: the main window with a WebView2 view of the
// embedded front end, the script bridge, the tray icon and the window
// thread's work queue, all on one thread's message loop. The WebView2
// runtime is found as webview2_runtime.hpp describes.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/web_bridge.hpp"
#include "platform/window_host.hpp"

namespace platform::win {

class NotifyIcon;
namespace wv2 {
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
}

class WebView2Shell final : public WindowHost {
 public:
  // Fails when no usable WebView2 Runtime is found or COM cannot start.
  static std::expected<std::unique_ptr<WebView2Shell>, std::string> create(HostOptions options);
  ~WebView2Shell() override;

  void set_invoke_handler(InvokeHandler handler) override { bridge_.set_invoke_handler(std::move(handler)); }
  int run(std::function<void()> on_ready) override;
  std::optional<std::string> start_failure() const override;

  Window* main_window() override;
  bool has_main_window() override { return window_alive_.load(); }
  std::expected<void, std::string> create_tray(TraySpec spec) override;
  void set_tray_tooltip(const std::string& id, const std::string& text) override;
  void remove_tray(const std::string& id) override;
  void post(std::function<void()> fn) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> app_data_dir() override { return options_.app_data_dir; }
  std::filesystem::path resource_dir() override { return options_.resource_dir; }

  struct Impl;

 private:
  friend struct WindowProcs;
  explicit WebView2Shell(HostOptions options);
  void start_view(HRESULT hr, wv2::ICoreWebView2Environment* env);
  void take_controller(HRESULT hr, wv2::ICoreWebView2Controller* controller);
  void attach_view(wv2::ICoreWebView2Controller* controller);
  void start_timed_out();
  // Ends the loop with the cause: run() then returns and start_failure()
  // says why. The first cause stays.
  void fail_start(std::string cause);
  void drain_queue();
  void deliver_event(const std::string& name, const nlohmann::ordered_json& payload) override;

  HostOptions options_;
  std::unique_ptr<Impl> impl_;
  BridgeRouter bridge_;
  WorkQueue queue_;
  std::atomic<bool> window_alive_{false};
  std::map<std::string, std::unique_ptr<NotifyIcon>> trays_;
};

// How long the runtime may take to give the window its view: the bound
// `first_start` (no data folder yet: the runtime makes its profile) is
// wider. Tests shorten both through QUARVELIN_WEBVIEW2_START_TIMEOUT_MS.
std::chrono::milliseconds webview2_start_bound(bool first_start);

// A modal error box with an OK button, on top of other windows and brought
// to the front. Returns when the user closed it.
void show_error_dialog(const std::string& caption, const std::string& text);

}  // namespace platform::win
