// A recording stand-in for the desktop shell, for the window and tray logic.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace shelltest {

struct FakeWindow : platform::Window {
  std::vector<std::string>* log;
  std::function<bool()> close_handler;
  explicit FakeWindow(std::vector<std::string>* l) : log(l) {}
  void show() override { log->push_back("show"); }
  void hide() override { log->push_back("hide"); }
  void minimize() override { log->push_back("minimize"); }
  void unminimize() override { log->push_back("unminimize"); }
  void set_focus() override { log->push_back("focus"); }
  void destroy() override { log->push_back("destroy"); }
  void on_close_requested(std::function<bool()> h) override { close_handler = std::move(h); }
};

struct FakeShell : platform::Shell {
  std::vector<std::string> calls;
  FakeWindow window{&calls};
  bool has_window = true;
  std::string tray_error;  // non-empty: create_tray fails with it
  std::vector<platform::TraySpec> trays;
  std::optional<std::filesystem::path> data_dir;
  // When set, posted work waits for drain(), as it waits for the window thread.
  bool queue_posts = false;
  std::vector<std::function<void()>> posted;

  void drain() {
    auto batch = std::move(posted);
    posted.clear();
    for (auto& fn : batch) fn();
  }

  platform::Window* main_window() override { return has_window ? &window : nullptr; }
  std::expected<void, std::string> create_tray(platform::TraySpec spec) override {
    if (!tray_error.empty()) return std::unexpected(tray_error);
    calls.push_back("create_tray " + spec.id);
    trays.push_back(std::move(spec));
    return {};
  }
  void set_tray_tooltip(const std::string& id, const std::string& text) override {
    calls.push_back("tooltip " + id + " " + text);
  }
  void remove_tray(const std::string& id) override { calls.push_back("remove_tray " + id); }
  void emit_event(const std::string& name, nlohmann::ordered_json payload) override {
    calls.push_back("event " + name + " " + payload.dump());
  }
  void post(std::function<void()> fn) override {
    if (queue_posts)
      posted.push_back(std::move(fn));
    else
      fn();
  }
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  std::optional<std::filesystem::path> app_data_dir() override { return data_dir; }
  std::filesystem::path resource_dir() override { return {}; }
};

struct FakeAutostart : platform::Autostart {
  std::vector<std::string>* log;
  std::string error;
  explicit FakeAutostart(std::vector<std::string>* l) : log(l) {}
  std::expected<void, std::string> enable() override {
    log->push_back("autostart enable");
    if (!error.empty()) return std::unexpected(error);
    return {};
  }
  std::expected<void, std::string> disable() override {
    log->push_back("autostart disable");
    if (!error.empty()) return std::unexpected(error);
    return {};
  }
  bool is_enabled() override { return false; }
};

}  // namespace shelltest
