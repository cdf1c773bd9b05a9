// The desktop's default browser through xdg-open, started from an argument
// vector (never through a shell).
#pragma once

#include <chrono>
#include <string>

#include "platform/url_opener.hpp"

namespace platform::xdg {

struct XdgOpenSettings {
  // The program to run; a bare name is found in PATH's absolute folders.
  std::string program = "xdg-open";
  // Some xdg-open fallbacks run the browser in the foreground. After this
  // long the launch counts as done and the child is left to run.
  std::chrono::milliseconds settle_time{10'000};
};

class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(XdgOpenSettings settings = {}) : settings_(std::move(settings)) {}
  std::expected<void, std::string> open_url(const std::string& url) override;

 private:
  XdgOpenSettings settings_;
};

}  // namespace platform::xdg
