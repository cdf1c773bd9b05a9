#include "launch/exit_watcher.hpp"

#include "core/logger.hpp"
#include "core/task.hpp"
#include "launch/crash_digest.hpp"
#include "launch/ingame.hpp"
#include "launch/kiosk.hpp"
#include "platform/events.hpp"

namespace launch {

namespace {
constexpr std::string_view kLog = "app_lib::launch";

std::string describe_code(const std::optional<std::int32_t>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}
}  // namespace

nlohmann::ordered_json game_exited_payload_json(const GameExitedPayload& payload) {
  nlohmann::ordered_json out;
  out["code"] = payload.code ? nlohmann::ordered_json(*payload.code) : nlohmann::ordered_json(nullptr);
  out["logTail"] = payload.log_tail;
  out["exitReason"] =
      payload.exit_reason ? nlohmann::ordered_json(*payload.exit_reason) : nlohmann::ordered_json(nullptr);
  return out;
}

void start_game_exit_watcher(std::shared_ptr<const PlaySession> session, GameProcess game, GameExitSender sender) {
  core::spawn_task("game-exit", [session = std::move(session), game = std::move(game),
                                 sender = std::move(sender)]() mutable {
    run_game_exit_watcher(*session, std::move(game), std::move(sender));
  }).detach();
}

void run_game_exit_watcher(const PlaySession& session, GameProcess game, GameExitSender sender) {
  // A game killed by a signal has no exit code.
  const core::ExitStatus status = game.child.wait();
  const std::optional<std::int32_t> code =
      status.code ? std::optional<std::int32_t>(static_cast<std::int32_t>(*status.code)) : std::nullopt;

  // Whatever the game printed last is in the tail once the readers are done;
  // something the game left running may hold the pipes, so not forever.
  if (!game.child.wait_output(session.timings.output_drain)) game.child.stop_reading();
  const std::string tail = output_tail_text(*game.tail);

  GameExitedPayload payload;
  payload.code = code;
  core::log_info(kLog, "Minecraft exited with {}", describe_code(code));

  // The mod's exit files go before the session is released: a new game's
  // start clears them.
  payload.exit_reason = kiosk_take_exit_reason(session.game_folder);
  const bool back = kiosk_take_exit_back(session.game_folder);
  kiosk_drain_drops(session);

  // Play is free again before the digest reads the game's files.
  session.game->clear();
  if (session.tunnel) {
    session.tunnel->game_running.store(false);
    tunnel::touch_tunnel_activity(*session.tunnel);
  }
  sender.send_exited(code);
  session.in_game->pid.store(0);
  set_tray_tooltip_text(session.desktop, std::string(kTrayTooltipIdle));

  payload.log_tail = (code == 0) ? tail : build_crash_digest(session.game_folder, game.start_time, tail);

  if (back || code != 0 || load_launcher_prefs(session.game_folder).show_on_exit) show_main_window(session.desktop);

  if (session.pending_update_version && session.pending_update_version() && session.start_post_game_update)
    session.start_post_game_update();

  if (auto sent = platform::emit_event("game-exited", game_exited_payload_json(payload)); !sent)
    core::log_warn(kLog, "failed to emit {}: {}", "game-exited", sent.error());
}

}  // namespace launch
