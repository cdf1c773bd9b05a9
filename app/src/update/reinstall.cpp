#include "update/reinstall.hpp"

#include <fmt/format.h>

#include "platform/semver.hpp"
#include "update/feed.hpp"
#include "update/install.hpp"

namespace update {

bool version_differs(std::string_view current, const UpdateRecord& offered) {
  auto a = platform::parse_semver(current);
  auto b = platform::parse_semver(offered.version);
  if (!a || !b) return current != offered.version;
  return !(*a == *b);
}

std::expected<void, std::string> reinstall_stable(const UpdateContext& ctx, const shell::AppConfig& config) {
  if (!ctx.complete() || !ctx.idle()) return std::unexpected("busy");
  if (!ctx.state->begin_applying()) return std::unexpected("busy");
  auto fail = [&](std::string text) {
    ctx.state->end_applying();
    return std::unexpected(std::move(text));
  };
  auto builder = ctx.new_updater();
  auto stable = configured_feed_urls(config);
  if (!stable) return fail(stable.error());
  if (auto set = builder->set_endpoints(*stable); !set)
    return fail(fmt::format("failed to set update endpoint: {}", set.error()));
  builder->set_version_rule(version_differs);
  if (!config.update.pubkey.empty()) builder->set_pubkey(config.update.pubkey);
  auto updater = builder->build();
  if (!updater) return fail(fmt::format("failed to build updater: {}", updater.error()));
  auto found = (*updater)->check();
  if (!found) return fail(fmt::format("stable feed check failed: {}", found.error()));
  if (!*found) return fail("this build already is the current stable");
  auto bytes = (*updater)->download(**found);
  if (!bytes) return fail(fmt::format("stable download failed: {}", bytes.error()));
  emit_reinstall_stable((*found)->version);
  auto done = detail::install_and_relaunch(ctx, **updater, **found, *bytes, "stable install failed: ",
                                           "stable {} installed over beta, relaunching");
  if (!done) return fail(done.error());
  return {};
}

}  // namespace update
