// What the watchers of one game share: the session's state, the launcher's
// window and tray, the game folder, and the hooks into modules this one does
// not link (tunnel start, scrubbing, the self-update, the desktop's window
// lookup). Every wait comes from the timings, so tests run in milliseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "launch/game_state.hpp"
#include "platform/shell.hpp"
#include "tunnel/tunnel_state.hpp"

namespace launch {

using namespace std::chrono_literals;

struct SessionTimings {
  // Play answers once the game has survived this long.
  core::Duration start_wait = 12s;
  // The in-game window watcher.
  core::Duration window_poll = 250ms;
  core::Duration window_give_up = 180s;
  // The kiosk retry watcher: one pass per period; after a forced tunnel
  // start, up to `kiosk_tunnel_polls` looks this far apart.
  core::Duration kiosk_pass = 500ms;
  core::Duration kiosk_tunnel_poll = 500ms;
  unsigned kiosk_tunnel_polls = 14;
  // After the game has exited, how long its output may still be read; a
  // child of the game that keeps the pipes open must not hold the end up.
  core::Duration output_drain = 5s;
};

struct PlaySession {
  std::shared_ptr<GameState> game;
  std::shared_ptr<InGame> in_game;
  std::shared_ptr<tunnel::TunnelState> tunnel;
  // The launcher's window and tray; no shell means nothing to show or hide.
  platform::Desktop desktop;
  // The application data folder: the game's working folder, where the
  // kiosk folder, the crash files and the launcher preferences are.
  std::filesystem::path game_folder;

  // Whether the process has a visible top-level window.
  std::function<bool(std::uint32_t pid)> game_window_visible;
  // Removes personal data from a text before it is logged or kept.
  std::function<std::string(std::string_view)> scrub;
  // Starts the tunnel again (forced), for the in-game mod's retry request.
  std::function<void()> restart_tunnel;
  // The version of a downloaded update waiting to be installed, and its install.
  std::function<std::optional<std::string>()> pending_update_version;
  std::function<void()> start_post_game_update;

  SessionTimings timings;
};

}  // namespace launch
