// Shared objects registered once at setup and handed to commands by type, and
// the seams through which the configuration reader and the shared state types
// plug into setup, quit and the tray.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace shell {

struct App;

class ManagedState {
 public:
  // One value per type; a second registration of the same type is refused.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    for (const auto& [type, v] : values_)
      if (type == std::type_index(typeid(T))) return false;
    values_.emplace_back(std::type_index(typeid(T)), std::move(value));
    return true;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    for (const auto& [type, v] : values_)
      if (type == std::type_index(typeid(T))) return std::static_pointer_cast<T>(v);
    return nullptr;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return values_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> values_;
};

struct AppConfig;

// What setup reads from the launcher configuration.
struct LauncherSettings {
  bool autostart_on_login = true;
  bool update_enabled = false;
  // The whole configuration, registered as managed state; null in tests that
  // run setup without one.
  std::shared_ptr<const AppConfig> config;
};

// The configuration of the program in that folder (or LAUNCHER_CONFIG_PATH's).
std::expected<LauncherSettings, std::string> read_launcher_settings(const std::optional<std::filesystem::path>& resource_dir);

// The steps setup runs, wired to their owners in managed_state.cpp.
std::expected<LauncherSettings, std::string> load_launcher_settings(App& app);
void start_background_update_check(App& app, const LauncherSettings& settings);
// Registers the configuration, the HTTP client and the shared state, in order.
std::expected<void, std::string> register_managed_state(App& app, const LauncherSettings& settings);
// Stops the tunnel on the way out; safe to call again.
void shutdown_tunnel(App& app);
// Whether a game is starting or running.
bool game_running(App& app);

}  // namespace shell
