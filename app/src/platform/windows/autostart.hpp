// Login autostart through a value under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
#pragma once

#include <filesystem>
#include <string>

#include "platform/shell.hpp"

namespace platform::win {

inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKeyAutostart : public Autostart {
 public:
  // `value_name` names the entry (the product name); `executable` is started
  // without arguments at login.
  RunKeyAutostart(std::string value_name, std::filesystem::path executable);
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;
  // True only when the value starts this executable.
  bool is_enabled() override;

 private:
  std::string value_name_;
  std::filesystem::path executable_;
};

// The command line that starts `executable` with no arguments: the path in
// double quotes, so a folder with blanks is not split.
std::wstring run_command_for(const std::filesystem::path& executable);

}  // namespace platform::win
