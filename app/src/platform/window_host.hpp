// The window host every platform builds on: one window showing the embedded
// front end, the page's script bridge, and the window thread's loop.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/invoke.hpp"
#include "platform/shell.hpp"

namespace platform {

struct AssetReply {
  int status = 404;
  std::string mime = "text/plain; charset=utf-8";
  std::string body;
  std::string csp;  // sent as Content-Security-Policy when not empty
};

// Answers one request for the embedded assets; `path` is the decoded path
// without query or fragment ("/index.html").
using AssetResolver = std::function<AssetReply(const std::string& path)>;

struct WindowOptions {
  std::string title;
  int width = 900, height = 620;
  int min_width = 760, min_height = 520;
  std::optional<RgbaImage> icon;
};

struct HostOptions {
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

class WindowHost : public Shell {
 public:
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Creates the main window, runs `on_ready` once from the loop, then serves
  // events until exit(); returns the exit code.
  virtual int run(std::function<void()> on_ready) = 0;
  // Why run() returned when the window could not come up (the web view
  // never arrived or failed): the start-up error to show before the process
  // ends. None after an ordinary exit.
  virtual std::optional<std::string> start_failure() const { return std::nullopt; }

  // Events reach the page from the loop's thread, in the order they were sent.
  void emit_event(const std::string& name, nlohmann::ordered_json payload) final {
    post([this, name, payload = std::move(payload)] { deliver_event(name, payload); });
  }

 protected:
  // On the loop's thread.
  virtual void deliver_event(const std::string& name, const nlohmann::ordered_json& payload) = 0;
};

// The page's own addresses: the embedded assets under scheme://host/, and
// the development server when one is set.
bool is_app_uri(const HostOptions& options, const std::string& uri);
std::string start_uri(const HostOptions& options);

}  // namespace platform
