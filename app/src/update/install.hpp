// Installing the update that the background check parked: after a game, or
// at once on request. Both end with the launcher starting again.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "core/task.hpp"
#include "update/update_context.hpp"

namespace update {

// Refuses with "busy" unless the moment is safe and no other apply runs;
// "no update downloaded" when nothing waits; "update install failed: ..."
// when the self-updater fails or the new program does not start. On success
// the process is replaced (a test's relaunch returns).
std::expected<void, std::string> install_downloaded_update(const UpdateContext& ctx);

// After a game: waits the post-game delay, then tries one install; a refusal
// is only logged, and the update keeps waiting.
core::Task<void> post_game_update_task(UpdateContext ctx);

// The same with the install handed in (the command surface's own).
using InstallNow = std::function<std::expected<void, std::string>()>;
core::Task<void> post_game_update_task(InstallNow install, core::Clock& clock,
                                       core::Duration delay = UpdateTimings{}.post_game_delay);

namespace detail {
// What an install road hands over, and what it says when a game was
// started after the road's own check.
struct InstallStep {
  std::string_view failure_prefix;
  std::string_view success_log;
  std::string_view game_started;
  // Whether the update goes back to the pending slot then (it installs
  // after that game), or is dropped.
  bool keep_for_later = false;
};

// Play is refused from here to the relaunch (a game started meanwhile
// would end with the old process); "installing", the tunnel stopped, the
// package installed, the relaunch. A relaunch that fails puts the previous
// program back and is an error. The flag is committed only when the
// relaunch went through.
std::expected<void, std::string> install_and_relaunch(const UpdateContext& ctx, ApplyingFlag& applying,
                                                      platform::SelfUpdater& updater, PendingUpdate update,
                                                      const InstallStep& step);
}  // namespace detail

}  // namespace update
