// The bodies of the commands that belong to no other module, and the thin
// wrappers around the ones that do. Each takes the decoded call.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "account/credential_store.hpp"
#include "commands/dispatcher.hpp"
#include "commands/services.hpp"

namespace commands::bodies {

using Svc = std::shared_ptr<const Services>;

// Configuration, build and update.
Outcome get_config(Call& call);
Outcome build_info(Call& call);
Outcome get_update_channel(Call& call);
Outcome pending_update(Call& call);
Outcome manual_update(Call& call);
Outcome open_download_page(Call& call, const Services& svc);
Outcome update_safe(Call& call);
Outcome install_update_now(Call& call, const Services& svc);
Outcome startup_update_check(Call& call, const Services& svc);
Outcome apply_update(Call& call, const Services& svc);
Outcome reinstall_stable(Call& call, const Services& svc);
Outcome get_channel(Call& call);
Outcome set_channel(Call& call);

// "v0.3.12 (abcdef123)"
std::string version_text(std::string_view version, std::string_view revision);

// Tunnel and game.
Outcome game_busy(Call& call);
Outcome tunnel_start(Call& call, const Services& svc);
Outcome tunnel_status(Call& call);
Outcome tunnel_verify(Call& call);
Outcome tunnel_cancel_play(Call& call);
Outcome tunnel_game_running(Call& call);
Outcome tunnel_diagnostics(Call& call);

// Preferences, window and files.
Outcome get_launcher_prefs(Call& call);
Outcome set_launcher_prefs(Call& call);
Outcome focus_game(Call& call, const Services& svc);
Outcome set_tray_tooltip(Call& call);
Outcome take_pending_crash(Call& call);
// Reads and deletes "pending-crash.txt" in the folder; null when there is
// no folder or the file cannot be read (it is then left alone).
Json take_pending_crash_from(const std::optional<std::filesystem::path>& dir);
Outcome quit_app(Call& call);

// Provisioning, graphics and memory, profile and play session.
Outcome ensure_runtime(Call& call, const Services& svc);
Outcome sync_mods(Call& call, const Services& svc);
Outcome get_graphics(Call& call, const Services& svc);
Outcome set_graphics(Call& call, const Services& svc);
Outcome get_game_settings(Call& call, const Services& svc);
Outcome set_game_settings(Call& call, const Services& svc);
Outcome get_jvm_args(Call& call, const Services& svc);
Outcome start_play_session(Call& call, const Services& svc);
Outcome play_game(Call& call, const Services& svc);

// Sign-in and session.
Outcome begin_sign_in(Call& call, const Services& svc);
Outcome restore_session(Call& call);
Outcome refresh_session(Call& call);
Outcome sign_out(Call& call);
// The credential store, identifier and data folder of this run.
account::CredentialContext credential_context(shell::App& app);

// Account: name and terms, web links, status, skins and inventory.
Outcome check_username(Call& call);
Outcome claim_username(Call& call);
Outcome accept_legal(Call& call);
Outcome get_account_profile(Call& call);
Outcome open_username_page(Call& call, const Services& svc);
Outcome open_market_page(Call& call, const Services& svc);
Outcome get_account_status(Call& call);
Outcome get_skin(Call& call);
Outcome upload_skin(Call& call);
Outcome get_entitlements(Call& call);
Outcome put_loadout(Call& call);
Outcome export_skin_png(Call& call, const Services& svc);

// The error report.
Outcome preview_error_report(Call& call, const Services& svc);
Outcome send_error_report(Call& call, const Services& svc);

}  // namespace commands::bodies
