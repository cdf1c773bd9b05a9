/*
 * Reinstalls the build from the configured stable feeds over the running one, without using the
 * backend's channel answer. It builds its own updater with the configured feeds and key and a rule
 * that accepts any different version. It then downloads the offered package and hands it to
 * install_and_relaunch.
 */
#include "update/reinstall.hpp"

#include <fmt/format.h>

#include "platform/semver.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"

namespace update {

bool version_differs(std::string_view current, const UpdateRecord& offered) {
  auto a = platform::parse_semver(current);
  auto b = platform::parse_semver(offered.version);
  // When either text is not semver, plain text equality decides, so "nightly" against "nightly"
  // counts as no update.
  if (!a || !b) return current != offered.version;
  return !(*a == *b);
}

std::expected<void, std::string> reinstall_stable(const UpdateContext& ctx, const shell::AppConfig& config) {
  if (!ctx.complete() || !ctx.idle()) return std::unexpected("busy");
  ApplyingFlag applying(*ctx.state);
  if (!applying.won()) return std::unexpected("busy");
  auto builder = ctx.new_updater();
  auto stable = configured_feed_urls(config);
  if (!stable) return std::unexpected(stable.error());
  if (auto set = builder->set_endpoints(*stable); !set)
    return std::unexpected(fmt::format("failed to set update endpoint: {}", set.error()));
  // With this rule an older stable build is offered too, not only a newer one.
  builder->set_version_rule(version_differs);
  // Without a configured key, the builder keeps the key it started with.
  if (!config.update.pubkey.empty()) builder->set_pubkey(config.update.pubkey);
  auto updater = builder->build();
  if (!updater) return std::unexpected(fmt::format("failed to build updater: {}", updater.error()));
  auto found = (*updater)->check();
  if (!found) return std::unexpected(fmt::format("stable feed check failed: {}", found.error()));
  if (!*found) return std::unexpected("this build already is the current stable");
  auto package = (*updater)->download(**found);
  if (!package) return std::unexpected(fmt::format("stable download failed: {}", package.error()));
  emit_reinstall_stable((*found)->version);
  // keep_for_later stays false: if a game started meanwhile, the downloaded package is dropped and
  // the call returns "busy".
  return detail::install_and_relaunch(ctx, applying, **updater, PendingUpdate{**found, std::move(*package)},
                                      {.failure_prefix = "stable install failed: ",
                                       .success_log = "stable {} installed over beta, relaunching",
                                       .game_started = "busy"});
}

}  // namespace update
