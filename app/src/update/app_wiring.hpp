// The self-update roads wired to the running application: its shared
// state, its built-in updater settings, this program's folder and the
// tunnel. Only the application's registered values are read here.
#pragma once

#include <memory>

#include "platform/self_updater.hpp"
#include "shell/app.hpp"
#include "update/update_context.hpp"

namespace update {

// The maker's download page, where a launcher that cannot update itself
// sends the player.
inline constexpr const char* kDownloadPage = "https://quarvelin.example/downloads";

// The built-in feeds and key of the application context.
platform::SelfUpdaterDefaults updater_defaults(const shell::App& app);

// A context over the application's registered state; values not
// registered yet are null, and the roads then refuse to work.
UpdateContext update_context(shell::App& app);

// The setup hook's call: starts the background check (or logs that it is
// off). What an interrupted install left was tidied at the start.
void start_background_update_check(shell::App& app, const shell::AppConfig& config);

}  // namespace update
