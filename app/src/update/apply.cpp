/*
 * apply_update holds the applying flag for its whole run, which makes background passes skip. It
 * then either installs the update a background pass parked, or resolves the feed, checks and
 * downloads with progress events. Both paths end in install_and_relaunch. startup_update_check
 * runs the resolution on a spawned task and waits at most the start-up limit. On timeout it sets
 * the shared abandoned flag, so the late task records no channel.
 */
#include "update/apply.hpp"

#include <memory>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/task.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"

namespace update {

namespace {


// Whole seconds print as seconds and anything else as milliseconds: 5000 ms gives "5s" and 2500 ms
// gives "2500ms". Sub-millisecond parts are dropped by the cast.
std::string duration_text(core::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

std::expected<void, std::string> apply_update(const UpdateContext& ctx, const shell::AppConfig& config) {
  // complete() is false while registered values are still missing.
  if (!ctx.complete()) return std::unexpected("the updater is not ready yet");
  ApplyingFlag applying(*ctx.state);
  // won() is false when another apply already holds the flag; the flag is released when this
  // function returns.
  if (!applying.won()) return std::unexpected("an update is already being applied");
  if (ctx.game->is_set()) return std::unexpected("Minecraft is running");

  std::unique_ptr<platform::SelfUpdater> updater;
  UpdateRecord record;
  platform::Package package;
  // A parked package skips the feed. The updater is built with only the key and no endpoints,
  // because it only installs.
  if (auto pending = ctx.state->take_pending()) {
    auto built = updater_with_key(ctx, config)->build();
    if (!built) return std::unexpected(fmt::format("update install failed: {}", built.error()));
    updater = std::move(*built);
    record = std::move(pending->update);
    package = std::move(pending->package);
  } else {
    auto resolved = resolve_feed_and_check(ctx, config);
    if (!resolved) return std::unexpected(resolved.error());
    if (!resolved->update) return std::unexpected("no update available");
    updater = std::move(resolved->updater);
    record = std::move(*resolved->update);
    // Progress is cumulative: each chunk adds to the running count, and the total is passed on as
    // reported, possibly absent.
    std::uint64_t downloaded = 0;
    auto got = updater->download(record, [&](std::uint64_t chunk, std::optional<std::uint64_t> total) {
      downloaded += chunk;
      emit_update_progress(downloaded, total);
    });
    if (!got) return std::unexpected(fmt::format("update download failed: {}", got.error()));
    package = std::move(*got);
  }
  // A final complete event reports size as both done and total. A parked package gets only this
  // event, since no download ran here.
  emit_update_progress(package->size(), package->size());
  // A game started during the download: the update waits for its end.
  return detail::install_and_relaunch(ctx, applying, *updater, PendingUpdate{std::move(record), std::move(package)},
                                      {.failure_prefix = "update install failed: ",
                                       .success_log = "update {} installed, relaunching",
                                       .game_started = "Minecraft is running",
                                       .keep_for_later = true});
}

std::optional<UpdateSummary> startup_update_check(const UpdateContext& ctx, const shell::AppConfig& config) {
  if (!config.update.enabled || !ctx.complete()) return std::nullopt;
  // The resolution runs on a task of its own so the answer need not wait
  // for a slow backend. One cut off by the limit is abandoned: its request
  // stops and it records no channel.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // ctx and config are copied and the flag is shared, so the task can outlive this call after a
  // timeout.
  auto task = core::spawn_task("startup-update-check", [ctx, config, abandoned]() -> std::expected<std::optional<UpdateSummary>, std::string> {
    auto resolved = resolve_feed_and_check(ctx, config, abandoned.get());
    if (!resolved) return std::unexpected(resolved.error());
    if (!resolved->update) return std::nullopt;
    return UpdateSummary{resolved->update->version, resolved->update->notes};
  });
  // A timed-out task is neither joined nor stopped here; it ends when its request sees the
  // abandoned flag.
  if (!task.wait_for(ctx.timings.startup_limit)) {
    abandon_channel_resolution(*abandoned);
    core::log_warn(kUpdaterLog, "startup update check timed out after {}", duration_text(ctx.timings.startup_limit));
    return std::nullopt;
  }
  auto outcome = task.join();
  // An empty outer result means the task panicked; an inner error means the resolution failed.
  if (!outcome) return std::nullopt;  // a panic in the task; the hook has it
  if (!*outcome) {
    core::log_warn(kUpdaterLog, "startup update check: {}", outcome->error());
    return std::nullopt;
  }
  // The first dereference unwraps the task result, the second the optional summary.
  return **outcome;
}

}  // namespace update
