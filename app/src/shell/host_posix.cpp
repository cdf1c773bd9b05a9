/*
 * Implements the shell's host seam on Linux by forwarding each call to platform::gtk.
 * claim_single_instance first needs the runtime folder, then either wraps the granted guard in a
 * local adapter so callers see only shell::host::InstanceGuard, or returns a closure that passes a
 * later start to the running instance. command_line_args reads the process's own argument list
 * from /proc.
 */
#include "shell/host.hpp"

#include <fstream>
#include <iterator>

#include "platform/linux/autostart.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/image.hpp"
#include "platform/linux/paths.hpp"
#include "platform/linux/secret_store_linux.hpp"
#include "platform/linux/single_instance.hpp"

namespace shell::host {
namespace fs = std::filesystem;

const char* const kOsName = "linux";

std::optional<fs::path> executable_path() { return platform::gtk::executable_path(); }
std::optional<fs::path> app_data_dir(const std::string& identifier) { return platform::gtk::app_data_dir(identifier); }
std::optional<fs::path> runtime_dir(const std::string& identifier) { return platform::gtk::runtime_dir(identifier); }
std::vector<fs::path> log_base_dirs() { return platform::gtk::log_base_dirs(); }

// Leaves the options untouched, so the scheme and host stay as the caller set them.
void set_asset_origin(platform::HostOptions&) {}  // WebKitGTK serves the app's own scheme

std::expected<std::unique_ptr<platform::WindowHost>, std::string> create_window_host(platform::HostOptions options) {
  auto built = platform::gtk::GtkShell::create(std::move(options));
  if (!built) return std::unexpected(built.error());
  return std::unique_ptr<platform::WindowHost>(std::move(*built));
}

std::unique_ptr<platform::Autostart> make_autostart(const std::string& identifier, const std::string& name,
                                                    const fs::path& executable) {
  return std::make_unique<platform::gtk::XdgAutostart>(identifier, name, executable);
}

std::shared_ptr<platform::CredentialStore> make_credential_store() {
  return std::make_shared<platform::gtk::SecretServiceStore>();
}

std::expected<platform::RgbaImage, std::string> load_window_icon(const fs::path& resource_dir) {
  // Only the 128x128 PNG under resource_dir/icons is tried; its load error is returned as is.
  return platform::gtk::load_rgba_image(resource_dir / "icons" / "128x128.png");
}

void show_error_dialog(const std::string& caption, const std::string& text) {
  platform::gtk::show_error_dialog(caption, text);
}

namespace {
// Owns the platform guard, so that guard lives exactly as long as this adapter.
class GuardHolder final : public InstanceGuard {
 public:
  explicit GuardHolder(std::unique_ptr<platform::gtk::InstanceGuard> guard) : guard_(std::move(guard)) {}
  void listen(OnSecond on_second) override { guard_->listen(std::move(on_second)); }

 private:
  std::unique_ptr<platform::gtk::InstanceGuard> guard_;
};

}  // namespace

std::expected<InstanceClaim, InstanceError> claim_single_instance(const std::string& identifier) {
  auto dir = platform::gtk::runtime_dir(identifier);
  // With no runtime folder there is nowhere to claim, so this is reported as Unavailable instead
  // of letting this start act as the first.
  if (!dir) return std::unexpected(InstanceError{InstanceError::Kind::Unavailable, "no runtime folder"});
  auto claim = platform::gtk::claim_single_instance(*dir);
  if (!claim) return std::unexpected(claim.error());
  InstanceClaim out;
  // The prefix names the mechanism in the log; an empty platform note stays empty and is not
  // logged.
  if (!claim->note.empty()) out.note = "single-instance guard on an abstract socket: " + claim->note;
  if (claim->guard) {
    out.guard = std::make_unique<GuardHolder>(std::move(claim->guard));
    return out;
  }
  // The running-instance handle is copied into the closure, so it outlives claim; guard stays null
  // on this path.
  out.hand_over = [running = claim->running](const std::vector<std::string>& args,
                                             const std::string& cwd) {
    return platform::gtk::hand_over(running, args, cwd);
  };
  return out;
}

std::vector<std::string> command_line_args() {
  // Each argument is followed by a NUL byte: "app\0--x\0" splits into "app" and "--x". Bytes after
  // the last NUL are dropped, and an unreadable file gives an empty list.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return args;
}

}  // namespace shell::host
