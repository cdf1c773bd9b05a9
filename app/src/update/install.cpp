#include "update/install.hpp"

#include <fmt/format.h>

#include "core/logger.hpp"
#include "update/feed.hpp"

namespace update {

namespace {

constexpr std::string_view kLog = "app_lib::updater";

}  // namespace

bool UpdateContext::idle() const { return game && sign_in && locks && is_idle_for_update(*game, *sign_in, *locks); }

namespace detail {

std::expected<void, std::string> install_and_relaunch(const UpdateContext& ctx, platform::SelfUpdater& updater,
                                                      const UpdateRecord& record, const std::string& bytes,
                                                      std::string_view failure_prefix, std::string_view success_log) {
  emit_update_status("installing");
  if (ctx.stop_tunnel) ctx.stop_tunnel();
  if (auto installed = updater.install(record, bytes); !installed)
    return std::unexpected(fmt::format("{}{}", failure_prefix, installed.error()));
  core::log_info(kLog, "{}", fmt::format(fmt::runtime(success_log), record.version));
  // Only a failed start of the new program comes back here; it is installed
  // already, so the next start of the launcher runs it.
  if (auto relaunched = ctx.relaunch(); !relaunched)
    core::log_warn(kLog, "relaunch after the update failed: {}", relaunched.error());
  return {};
}

}  // namespace detail

std::expected<void, std::string> install_downloaded_update(const UpdateContext& ctx) {
  if (!ctx.complete() || !ctx.idle()) return std::unexpected("busy");
  if (!ctx.state->begin_applying()) return std::unexpected("busy");
  auto pending = ctx.state->take_pending();
  if (!pending) {
    ctx.state->end_applying();
    return std::unexpected("no update downloaded");
  }
  auto fail = [&](std::string text) {
    ctx.state->end_applying();
    return std::unexpected(std::move(text));
  };
  static const shell::AppConfig kNoConfig;
  auto builder = updater_with_key(ctx, ctx.config ? *ctx.config : kNoConfig);
  auto updater = builder->build();
  if (!updater) return fail(fmt::format("update install failed: {}", updater.error()));
  auto done = detail::install_and_relaunch(ctx, **updater, pending->update, pending->bytes, "update install failed: ",
                                           "update {} installed, relaunching");
  if (!done) return fail(done.error());
  return {};
}

core::Task<void> post_game_update_task(UpdateContext ctx) {
  return core::spawn_task("post-game-update", [ctx = std::move(ctx)] {
    ctx.clock->sleep_for(ctx.timings.post_game_delay);
    if (auto done = install_downloaded_update(ctx); !done)
      core::log_info(kLog, "post-game update install skipped: {}", done.error());
  });
}

}  // namespace update
