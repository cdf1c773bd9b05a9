// Everything the self-update roads reach outside this module, gathered so
// tests can hand in their own updater, relaunch, clock and time-outs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/session_state.hpp"
#include "account/sign_in_state.hpp"
#include "core/clock.hpp"
#include "core/http.hpp"
#include "launch/game_state.hpp"
#include "platform/self_updater.hpp"
#include "provision/setup_locks.hpp"
#include "shell/config.hpp"
#include "update/update_state.hpp"

namespace update {

using namespace std::chrono_literals;

// Production values are the defaults.
struct UpdateTimings {
  core::Duration feed_timeout = 8s;     // the update-feed request, whole exchange
  core::Duration startup_limit = 5s;    // startup_update_check's resolution
  core::Duration post_game_delay = 5s;  // pause between a game's end and the install
};

struct UpdateContext {
  std::shared_ptr<UpdateState> state;
  std::shared_ptr<launch::GameState> game;
  std::shared_ptr<account::SignInState> sign_in;
  std::shared_ptr<provision::SetupLocks> locks;
  // The in-memory session; null when there is none to ask.
  std::shared_ptr<account::SessionState> session;
  // The access token kept in the credential store for a provider; none when
  // there is no entry or the store cannot be read.
  std::function<std::optional<std::string>(const std::string& provider)> stored_access_token;
  // A fresh builder that starts from the application's built-in feeds and key.
  std::function<std::unique_ptr<platform::SelfUpdaterBuilder>()> new_updater;
  // Stops the tunnel with the reason "updating".
  std::function<void()> stop_tunnel;
  // Starts the installed program in place of this process.
  platform::Relauncher relaunch;
  // The configuration the install paths without a command argument use.
  std::shared_ptr<const shell::AppConfig> config;
  // Settings of the client made for each update-feed request.
  core::HttpSettings feed_http;
  UpdateTimings timings;
  core::Clock* clock = &core::real_clock();

  // All shared state present: the roads refuse to work without it.
  bool complete() const { return state && game && sign_in && locks && new_updater && relaunch; }
  bool idle() const;
};

// Resolves a context at the moment it is needed (the background check
// starts before the shared state is registered).
using ContextProvider = std::function<UpdateContext()>;

}  // namespace update
