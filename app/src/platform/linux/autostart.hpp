// Login autostart through an XDG autostart entry (~/.config/autostart/<id>.desktop).
#pragma once

#include <filesystem>
#include <string>

#include "platform/shell.hpp"

namespace platform::gtk {

class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::string app_id, std::string name, std::filesystem::path executable);
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  bool is_enabled() override;

  std::expected<std::filesystem::path, std::string> entry_path() const;

 private:
  std::string app_id_, name_;
  std::filesystem::path executable_;
};

// The Exec value for a program path: quoted as the desktop-entry rules ask, so a
// path with blanks, quotes or dollar signs starts the same file.
std::string desktop_exec_quote(const std::string& path);

}  // namespace platform::gtk
