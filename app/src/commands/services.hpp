// Work the command bodies hand to other modules or to the desktop. Each hook
// is a plain function so tests can put a recorder or a slow stand-in in its
// place; a hook whose module is not built yet answers "not available in this
// build" (never a pretended success).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/args.hpp"
#include "core/http.hpp"
#include "launch/game_state.hpp"
#include "launch/prepared_game.hpp"
#include "launch/session.hpp"
#include "provision/runtime_installer.hpp"
#include "provision/setup_locks.hpp"
#include "platform/system_facts.hpp"
#include "platform/url_opener.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/error_report.hpp"
#include "tunnel/tunnel_state.hpp"
#include "update/app_wiring.hpp"

namespace commands {

using Json = nlohmann::ordered_json;
template <class E = std::string>
using JsonResult = std::expected<Json, E>;

struct Services {
  // Tunnel. ensure_tunnel decides whether to start and returns at once;
  // wait_for_play_tunnel answers the PlaySessionResult object.
  std::function<void(shell::App&, tunnel::TunnelState&, core::HttpClient&, const shell::AppConfig&,
                     const std::string& token, bool force)>
      ensure_tunnel;
  std::function<JsonResult<>(shell::App&, tunnel::TunnelState&, core::HttpClient&, const shell::AppConfig&,
                             const std::string& token)>
      wait_for_play_tunnel;

  // Provisioning; each answers its result object (RuntimeStatus,
  // ModSyncResult) in the key order the page expects. The caller holds the
  // setup lock.
  std::function<JsonResult<>(shell::App&, core::HttpClient&, const shell::AppConfig&, const std::string& token)>
      prepare_runtime;
  std::function<JsonResult<>(shell::App&, core::HttpClient&, const shell::AppConfig&, const std::string& token)>
      sync_modpack;
  // The game file step of Play: version metadata, loader, libraries and
  // assets under the application data folder for the runtime's version.
  std::function<std::expected<launch::PreparedGame, std::string>(const std::filesystem::path& app_data_dir,
                                                                 const provision::RuntimeStatus& status,
                                                                 core::HttpClient& client,
                                                                 const shell::AppConfig& config)>
      prepare_game;
  // The Play command: answers PlayGameResult or the player-facing error.
  std::function<JsonResult<>(shell::App&, core::HttpClient&, const shell::AppConfig&, tunnel::TunnelState&,
                             launch::GameState&, provision::SetupLocks&, const std::string& token,
                             const Services& self)>
      play_game;

  // The machine's facts (memory, processors, video adapters) for the
  // graphics and memory settings.
  std::function<std::shared_ptr<platform::SystemFacts>()> system_facts;

  // Where the error report's facts come from.
  std::function<shell::ReportSources()> report_sources;

  // Self-update: installs the downloaded update and restarts; returns only on failure.
  std::function<std::expected<void, std::string>(shell::App&)> install_downloaded_update;
  // The other update roads, each answering its command's JSON value or error
  // text; success of apply_update and reinstall_stable relaunches the program.
  std::function<JsonResult<>(shell::App&, const shell::AppConfig&)> apply_update;
  std::function<Json(shell::App&, const shell::AppConfig&)> startup_update_check;
  std::function<JsonResult<>(shell::App&, const shell::AppConfig&)> reinstall_stable;

  // Desktop: the system's default handler for addresses (never a shell),
  // the window of a process brought to the front (false when none), and the
  // user's Downloads folder.
  std::shared_ptr<platform::UrlOpener> opener;
  std::function<bool(std::uint32_t pid)> focus_window_of;
  // Whether the process has a visible top-level window (the game's window is up).
  std::function<bool(std::uint32_t pid)> window_visible_of;
  std::function<std::expected<std::filesystem::path, std::string>()> downloads_dir;

  // The maker's download page.
  std::string download_page = update::kDownloadPage;
};

// What the watchers of a game that Play starts use of the rest of the
// program: the registered state, the desktop, the scrubber, the tunnel
// restart the in-game mod asks for, the waiting update. They outlive the
// command, so they hold the registered state and copies of what they need.
launch::PlaySession play_session(shell::App& app, launch::GameState& game, tunnel::TunnelState& tunnel_state,
                                 const shell::AppConfig& config, const std::string& token, const Services& self);

// The shell's application data folder, or why there is none.
std::expected<std::filesystem::path, std::string> app_data_dir_of(shell::App& app);

// The program's own services: the desktop hooks of this system and
// "not available in this build" for modules that have not landed.
Services default_services();

}  // namespace commands
