/*
 * background_update_loop keeps a steady-clock schedule and runs background_update_pass on each due
 * tick, with a freshly provided context. A pass resolves the feed and drops a parked update that
 * is no longer offered. It stays silent while the same version already waits, and defers while a
 * game runs. Otherwise it downloads, parks the package with store_pending and emits ready.
 * Failures are logged and emitted as an error status. They never stop the loop.
 */
#include "update/background.hpp"

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/task.hpp"
#include "update/feed.hpp"

namespace update {

namespace {


void pass_failed(const std::string& text) {
  core::log_warn(kUpdaterLog, "background update check failed: {}", text);
  emit_update_status(update_status_error(text));
}

}  // namespace

void background_update_pass(const UpdateContext& ctx, const shell::AppConfig& config) {
  // During an apply a pass does nothing at all, not even the "checking" status.
  if (!ctx.complete() || ctx.state->applying.load()) return;
  emit_update_status("checking");
  auto resolved = resolve_feed_and_check(ctx, config);
  if (!resolved) return pass_failed(resolved.error());
  if (!resolved->update) {
    // What waits is no longer offered (withdrawn, or the player left its
    // channel): it must not go in after the next game.
    if (auto dropped = ctx.state->take_pending())
      core::log_info(kUpdaterLog, "update {} is no longer offered; dropped", dropped->update.version);
    emit_update_status("up-to-date");
    return;
  }
  const UpdateRecord& record = *resolved->update;
  // Already downloaded and waiting: nothing to do or say.
  if (ctx.state->pending_version() == record.version) return;
  // Deferring emits no status, and the next tick tries again.
  if (ctx.game->is_set()) {
    core::log_info(kUpdaterLog, "update {} found but a game is running; deferring", record.version);
    return;
  }
  core::log_info(kUpdaterLog, "update {} found, downloading in background", record.version);
  emit_update_status(update_status_downloading(record.version));
  auto package = resolved->updater->download(record);
  if (!package) return pass_failed(fmt::format("update download failed: {}", package.error()));
  // The version is copied first, because record refers into resolved->update, which is moved into
  // store_pending.
  const std::string version = record.version;
  ctx.state->store_pending(PendingUpdate{std::move(*resolved->update), std::move(*package)});
  core::log_info(kUpdaterLog, "update {} downloaded; waiting for a safe moment to install", version);
  emit_update_ready(version);
}

void background_update_loop(const ContextProvider& context, const shell::AppConfig& config, core::Duration period,
                            const core::CancelFlag& stop) {
  // The clock comes from the first context, and all scheduling uses it.
  core::Clock& clock = *context().clock;
  // The first tick is due at once and only starts the schedule.
  auto next_due = clock.now_steady();
  // Adds one period, capped so next_due never passes SteadyTime::max(). With a six-hour period, a
  // start at t gives a first pass due at t+6h.
  auto advance = [&] {
    next_due = next_due + std::chrono::duration_cast<core::SteadyTime::duration>(
                              std::min(period, core::Duration(core::SteadyTime::max() - next_due)));
  };
  advance();
  while (!stop.cancelled()) {
    const auto now = clock.now_steady();
    // When a pass overran, next_due is already past, so there is no sleep and the missed tick runs
    // at once. sleep_for returns false when stopped mid-sleep.
    if (next_due > now && !clock.sleep_for(next_due - now, stop)) return;
    // Rechecked because the loop may arrive here without sleeping.
    if (stop.cancelled()) return;
    background_update_pass(context(), config);
    advance();
  }
}

void start_background_update_check(ContextProvider context, shell::AppConfig config, core::CancelFlag stop) {
  auto period = background_check_period(config.update);
  if (!period) {
    core::log_info(kUpdaterLog, "auto-update disabled via config; background check not started");
    return;
  }
  core::spawn_task("update-check", [context = std::move(context), config = std::move(config), period = *period,
                                    stop = std::move(stop)] { background_update_loop(context, config, period, stop); })
      .detach();
}

}  // namespace update
