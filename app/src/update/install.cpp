/*
 * Applies a downloaded update and restarts the launcher, either on request or after a delay once a
 * game ends. install_downloaded_update checks that the context is complete and idle, takes the
 * applying flag, takes the parked update and builds an updater. It then hands all of these to
 * install_and_relaunch, which the stable reinstall road also uses. The applying flag and the game
 * hold are released by their destructors unless the install committed, so an early return leaves
 * both flags as it found them.
 */
#include "update/install.hpp"

#include <fmt/format.h>

#include "core/logger.hpp"
#include "update/feed.hpp"

namespace update {

// The null checks come first, so is_idle_for_update is never handed a missing state object.
bool UpdateContext::idle() const { return game && sign_in && locks && is_idle_for_update(*game, *sign_in, *locks); }

namespace detail {

namespace {

// Play's own claim on the game flag, held by the install: Play refuses to
// start a game that the relaunch would end.
class GameHold {
 public:
  // Decided at construction: when try_begin fails, a game already holds the flag and this hold
  // owns nothing.
  explicit GameHold(launch::GameState& game) : game_(game.try_begin() ? &game : nullptr) {}
  ~GameHold() {
    if (game_) game_->clear();
  }
  GameHold(const GameHold&) = delete;
  GameHold& operator=(const GameHold&) = delete;
  bool won() const { return game_ != nullptr; }

 private:
  launch::GameState* game_;
};

}  // namespace

std::expected<void, std::string> install_and_relaunch(const UpdateContext& ctx, ApplyingFlag& applying,
                                                      platform::SelfUpdater& updater, PendingUpdate update,
                                                      const InstallStep& step) {
  // Taken before anything changes on disk, so a game that wins here costs only the attempt; with
  // keep_for_later the update goes back to the slot and installs after that game.
  GameHold hold(*ctx.game);
  if (!hold.won()) {
    if (step.keep_for_later) ctx.state->return_pending(std::move(update));
    return std::unexpected(std::string(step.game_started));
  }
  const UpdateRecord& record = update.update;
  emit_update_status("installing");
  // The tunnel is stopped before the files are replaced; a context without stop_tunnel skips this
  // step.
  if (ctx.stop_tunnel) ctx.stop_tunnel();
  if (auto installed = updater.install(record, update.package); !installed)
    return std::unexpected(fmt::format("{}{}", step.failure_prefix, installed.error()));
  core::log_info(kUpdaterLog, "{}", fmt::format(fmt::runtime(step.success_log), record.version));
  auto relaunched = ctx.relaunch();
  if (relaunched) {
    // Only a test's relaunch returns; the real one replaced this process.
    updater.discard_previous();
    // Once committed, the flag stays set in this process, so no other road can start while it is
    // being replaced.
    applying.commit();
    return {};
  }
  // The new program cannot even start: the old one goes back, or the next
  // start of the launcher would fail the same way.
  std::string text = fmt::format("{}the new program did not start ({})", step.failure_prefix, relaunched.error());
  if (auto restored = updater.restore_previous(); !restored)
    text += fmt::format("; putting the previous program back failed: {}", restored.error());
  core::log_error(kUpdaterLog, "{}", text);
  return std::unexpected(text);
}

}  // namespace detail

std::expected<void, std::string> install_downloaded_update(const UpdateContext& ctx) {
  if (!ctx.complete() || !ctx.idle()) return std::unexpected("busy");
  ApplyingFlag applying(*ctx.state);
  if (!applying.won()) return std::unexpected("busy");
  auto pending = ctx.state->take_pending();
  if (!pending) return std::unexpected("no update downloaded");
  // A default configuration for contexts that carry none, so updater_with_key always gets one.
  static const shell::AppConfig kNoConfig;
  auto builder = updater_with_key(ctx, ctx.config ? *ctx.config : kNoConfig);
  auto updater = builder->build();
  if (!updater) return std::unexpected(fmt::format("update install failed: {}", updater.error()));
  return detail::install_and_relaunch(ctx, applying, **updater, std::move(*pending),
                                      {.failure_prefix = "update install failed: ",
                                       .success_log = "update {} installed, relaunching",
                                       .game_started = "busy",
                                       .keep_for_later = true});
}

core::Task<void> post_game_update_task(InstallNow install, core::Clock& clock, core::Duration delay) {
  return core::spawn_task("post-game-update", [install = std::move(install), &clock, delay] {
    clock.sleep_for(delay);
    // A refusal such as "busy" or "no update downloaded" only goes to the log; nothing here
    // retries.
    if (auto done = install(); !done) core::log_info(kUpdaterLog, "post-game update install skipped: {}", done.error());
  });
}

core::Task<void> post_game_update_task(UpdateContext ctx) {
  // Clock and delay are read out of ctx before it moves into the lambda, because the call's
  // arguments may be evaluated in any order.
  core::Clock& clock = *ctx.clock;
  const core::Duration delay = ctx.timings.post_game_delay;
  return post_game_update_task([ctx = std::move(ctx)] { return install_downloaded_update(ctx); }, clock, delay);
}

}  // namespace update
