// What the shell takes from the platform it is built for: folders, the window
// host, the single-instance guard, login autostart, the credential store,
// the window icon and the error box. One body per platform (host_posix.cpp,
// host_win32.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/instance_message.hpp"
#include "platform/shell.hpp"
#include "platform/window_host.hpp"

namespace shell::host {

// "linux" or "windows", as the start line names the system.
extern const char* const kOsName;

std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> app_data_dir(const std::string& identifier);
std::optional<std::filesystem::path> runtime_dir(const std::string& identifier);
std::vector<std::filesystem::path> log_base_dirs();

// The embedded assets' scheme and host for this platform's web view.
void set_asset_origin(platform::HostOptions& options);
// Fails when no window can be shown (no display, no web view runtime).
std::expected<std::unique_ptr<platform::WindowHost>, std::string> create_window_host(platform::HostOptions options);

std::unique_ptr<platform::Autostart> make_autostart(const std::string& identifier, const std::string& name,
                                                    const std::filesystem::path& executable);
std::shared_ptr<platform::CredentialStore> make_credential_store();

// The default window and tray icon, from the files beside the program or
// the program's own icon resource.
std::expected<platform::RgbaImage, std::string> load_window_icon(const std::filesystem::path& resource_dir);

// A modal error box with an OK button on top of other windows; returns when
// the user closed it.
void show_error_dialog(const std::string& caption, const std::string& text);

// The single-instance guard held by the first start.
class InstanceGuard {
 public:
  using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;
  virtual ~InstanceGuard() = default;
  // Called on the guard's own thread for every later start.
  virtual void listen(OnSecond on_second) = 0;
};

using platform::InstanceError;

struct InstanceClaim {
  std::unique_ptr<InstanceGuard> guard;  // set when this process is the first
  // Otherwise: passes this start's arguments and working folder to the running one.
  std::function<std::expected<void, InstanceError>(const std::vector<std::string>& args, const std::string& cwd)>
      hand_over;
  std::string note;  // logged when not empty
};

std::expected<InstanceClaim, InstanceError> claim_single_instance(const std::string& identifier);

// This process's command line, the program name first.
std::vector<std::string> command_line_args();

}  // namespace shell::host
