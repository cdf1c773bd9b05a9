// The desktop shell without a desktop: a work queue that the main thread
// runs as the window thread, a window and a tray that only record what was
// asked of them, and events handed to whoever listens (the browser's event
// stream).
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace testhost {

class HeadlessWindow final : public platform::Window {
 public:
  void show() override { note("show"); }
  void hide() override { note("hide"); }
  void minimize() override { note("minimize"); }
  void unminimize() override { note("unminimize"); }
  void set_focus() override { note("focus"); }
  void destroy() override;
  void on_close_requested(std::function<bool()> handler) override { close_handler_ = std::move(handler); }
  bool destroyed() const { return destroyed_; }

 private:
  void note(const char* what);
  std::function<bool()> close_handler_;
  bool destroyed_ = false;
};

class HeadlessShell final : public platform::Shell {
 public:
  using EventListener = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;

  HeadlessShell(std::optional<std::filesystem::path> app_data_dir, std::filesystem::path resource_dir,
                EventListener on_event);

  platform::Window* main_window() override;
  std::expected<void, std::string> create_tray(platform::TraySpec spec) override;
  void set_tray_tooltip(const std::string& id, const std::string& text) override;
  void remove_tray(const std::string& id) override;
  void emit_event(const std::string& name, nlohmann::ordered_json payload) override;
  void post(std::function<void()> fn) override;
  void exit(int code) override;
  std::optional<std::filesystem::path> app_data_dir() override { return app_data_dir_; }
  std::filesystem::path resource_dir() override { return resource_dir_; }

  // Runs posted work on the calling thread until exit(); returns the code.
  int run();

 private:
  std::optional<std::filesystem::path> app_data_dir_;
  std::filesystem::path resource_dir_;
  EventListener on_event_;
  HeadlessWindow window_;
  std::vector<std::string> trays_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
};

}  // namespace testhost
