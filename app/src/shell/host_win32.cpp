/*
 * Implements the shell's host seam on Windows by forwarding each call to platform::win. Unlike the
 * Linux body it sets the asset scheme and host on the window options, ignores the identifier for
 * autostart and the resource folder for the icon, and needs no runtime folder to claim the single
 * instance. A granted guard is wrapped in a local adapter; otherwise a closure passes a later
 * start to the running instance.
 */
#include "shell/host.hpp"

#include <windows.h>

#include <shellapi.h>

#include "core/wide_text.hpp"
#include "platform/windows/autostart.hpp"
#include "platform/windows/credential_store.hpp"
#include "platform/windows/paths.hpp"
#include "platform/windows/single_instance.hpp"
#include "platform/windows/tray.hpp"
#include "platform/windows/webview2_glue.hpp"
#include "platform/windows/webview2_shell.hpp"

namespace shell::host {
namespace fs = std::filesystem;

const char* const kOsName = "windows";

std::optional<fs::path> executable_path() { return platform::win::executable_path(); }
std::optional<fs::path> app_data_dir(const std::string& identifier) { return platform::win::app_data_dir(identifier); }
std::optional<fs::path> runtime_dir(const std::string& identifier) { return platform::win::runtime_dir(identifier); }
std::vector<fs::path> log_base_dirs() { return platform::win::log_base_dirs(); }

// Has effect only on options later passed to create_window_host, which takes them by value.
void set_asset_origin(platform::HostOptions& options) {
  options.scheme = platform::win::kAssetScheme;
  options.host = platform::win::kAssetHost;
}

std::expected<std::unique_ptr<platform::WindowHost>, std::string> create_window_host(platform::HostOptions options) {
  auto built = platform::win::WebView2Shell::create(std::move(options));
  if (!built) return std::unexpected(built.error());
  return std::unique_ptr<platform::WindowHost>(std::move(*built));
}

// The identifier is unused; RunKeyAutostart is built from the display name and executable only.
std::unique_ptr<platform::Autostart> make_autostart(const std::string&, const std::string& name,
                                                    const fs::path& executable) {
  return std::make_unique<platform::win::RunKeyAutostart>(name, executable);
}

std::shared_ptr<platform::CredentialStore> make_credential_store() {
  return std::make_shared<platform::win::CredentialManagerStore>();
}

// resource_dir is ignored; the icon comes from the program's own resource.
std::expected<platform::RgbaImage, std::string> load_window_icon(const fs::path&) {
  return platform::win::load_program_icon();
}

void show_error_dialog(const std::string& caption, const std::string& text) {
  platform::win::show_error_dialog(caption, text);
}

namespace {
// Owns the platform guard, so that guard lives exactly as long as this adapter.
class GuardHolder final : public InstanceGuard {
 public:
  explicit GuardHolder(std::unique_ptr<platform::win::InstanceGuard> guard) : guard_(std::move(guard)) {}
  void listen(OnSecond on_second) override { guard_->listen(std::move(on_second)); }

 private:
  std::unique_ptr<platform::win::InstanceGuard> guard_;
};
}  // namespace

std::expected<InstanceClaim, InstanceError> claim_single_instance(const std::string& identifier) {
  auto claim = platform::win::claim_single_instance(identifier);
  if (!claim) return std::unexpected(claim.error());
  InstanceClaim out;
  // Copied unchanged, with no prefix as on Linux; an empty note is not logged.
  out.note = claim->note;
  if (claim->guard) {
    out.guard = std::make_unique<GuardHolder>(std::move(claim->guard));
    return out;
  }
  // The running-instance handle is copied into the closure so it outlives claim; guard stays null
  // here.
  out.hand_over = [running = claim->running](const std::vector<std::string>& args, const std::string& cwd) {
    return platform::win::hand_over(running, args, cwd);
  };
  return out;
}

std::vector<std::string> command_line_args() { return platform::win::command_line_args(); }

}  // namespace shell::host
