// The tray icon as a StatusNotifier item (ayatana-appindicator). It exists only
// when a StatusNotifier host runs on the session bus. The host's clicks on the
// icon (Activate, SecondaryActivate) reach TraySpec::on_icon as left and middle
// clicks; the right click opens the menu in the host.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace platform::gtk {

class IndicatorTray {
 public:
  // `icon_dir` receives a PNG copy of the icon, since the indicator takes
  // icons by file name.
  static std::expected<std::unique_ptr<IndicatorTray>, std::string> create(TraySpec spec,
                                                                         const std::filesystem::path& icon_dir);
  ~IndicatorTray();
  const std::string& id() const { return spec_.id; }
  // The StatusNotifier API has no tooltip; the title is what hosts show instead.
  void set_tooltip(const std::string& text);

 private:
  explicit IndicatorTray(TraySpec spec) : spec_(std::move(spec)) {}
  TraySpec spec_;
  void* indicator_ = nullptr;  // AppIndicator*
  void* menu_ = nullptr;       // GtkWidget*
  std::shared_ptr<struct IconClicks> clicks_;
  unsigned filter_id_ = 0;  // the session bus filter that catches the clicks
};

// Whether a StatusNotifier host is on the session bus; the error says why not.
std::expected<void, std::string> status_notifier_host_available();

}  // namespace platform::gtk
