/*
 * Holds the self-update's process state behind locks: the parked update in UpdateState, the
 * channel status in a single static slot, and the events sent to the page. The channel slot is
 * reached only through lock_channel_status. Every reader and writer below, including the abandon
 * check of a resolution, therefore runs under one mutex. The background period turns configured
 * minutes into a clock duration without overflowing.
 */
#include "update/update_state.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "platform/events.hpp"

namespace update {

namespace {


struct ChannelSlot {
  std::mutex mu;
  std::optional<ChannelStatus> value;
};

// A function-local static, created on first use and shared by the whole process.
ChannelSlot& channel_slot() {
  static ChannelSlot slot;
  return slot;
}

// The send's result is discarded, so a failed send never reaches callers.
void emit(std::string name, nlohmann::ordered_json payload) {
  (void)platform::emit_event(std::move(name), std::move(payload));
}

}  // namespace

std::optional<std::string> UpdateState::pending_version() const {
  std::lock_guard lock(pending_mu_);
  if (!pending_) return std::nullopt;
  return pending_->update.version;
}

void UpdateState::store_pending(PendingUpdate update) {
  std::optional<PendingUpdate> replaced;
  {
    std::lock_guard lock(pending_mu_);
    replaced = std::exchange(pending_, std::move(update));
  }
  // A replaced package is freed outside the lock; it may be large.
}

std::optional<PendingUpdate> UpdateState::take_pending() {
  std::lock_guard lock(pending_mu_);
  return std::exchange(pending_, std::nullopt);
}

void UpdateState::return_pending(PendingUpdate update) {
  std::lock_guard lock(pending_mu_);
  // A slot that is already filled holds a newer download, which wins; the returned update is then
  // dropped.
  if (!pending_) pending_ = std::move(update);
}

std::optional<std::string> pending_update_version(const UpdateState& state) { return state.pending_version(); }

bool is_idle_for_update(const launch::GameState& game, const account::SignInState& sign_in,
                        provision::SetupLocks& locks) {
  if (game.is_set()) return false;
  if (sign_in.waiting.load() != 0) return false;
  // Each guard is released at the end of its own statement, so the two
  // locks are never held together.
  if (!locks.runtime_lock.try_lock()) return false;
  if (!locks.mods_lock.try_lock()) return false;
  return true;
}

nlohmann::ordered_json serialize_channel_status(const ChannelStatus& status) { return core::json::encode(status); }

LockedChannelStatus lock_channel_status() {
  auto& slot = channel_slot();
  return LockedChannelStatus{std::unique_lock(slot.mu), slot.value};
}

ChannelStatus channel_status_or_default() {
  auto locked = lock_channel_status();
  if (locked.value) return *locked.value;
  return ChannelStatus{"stable", "", std::nullopt};
}

bool record_channel_resolution(ChannelStatus status, const std::atomic<bool>* abandoned) {
  auto locked = lock_channel_status();
  // Checked after taking the lock: abandon_channel_resolution takes the same lock, so once it has
  // returned, this check sees the flag.
  if (abandoned && abandoned->load()) return false;
  locked.value = std::move(status);
  return true;
}

void abandon_channel_resolution(std::atomic<bool>& abandoned) {
  auto locked = lock_channel_status();
  // Stored under the lock, so no resolution can be halfway through recording when the abandon
  // returns.
  abandoned.store(true);
}

ChannelStatus record_channel_choice(std::string channel, std::string feed_url) {
  auto locked = lock_channel_status();
  // A channel change carries over the last check time, or none if nothing was recorded.
  std::optional<std::uint64_t> last_check = locked.value ? locked.value->last_check_at : std::nullopt;
  locked.value = ChannelStatus{std::move(channel), std::move(feed_url), last_check};
  return *locked.value;
}

std::string update_status_downloading(std::string_view version) { return fmt::format("downloading:{}", version); }

std::string update_status_error(std::string_view message) { return fmt::format("error: {}", message); }

void emit_update_status(std::string_view status) { emit("update-status", std::string(status)); }

void emit_update_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["downloaded"] = downloaded;
  // An unknown total is sent as JSON null, for example {"downloaded":1024,"total":null}.
  payload["total"] = total ? nlohmann::ordered_json(*total) : nlohmann::ordered_json(nullptr);
  emit("update-progress", std::move(payload));
}

void emit_update_ready(std::string_view version) { emit("update-ready", std::string(version)); }

void emit_reinstall_stable(std::string_view version) { emit("reinstall-stable", std::string(version)); }

void emit_update_channel(const ChannelStatus& status) { emit("update-channel", serialize_channel_status(status)); }

std::optional<core::Duration> background_check_period(const shell::UpdateConfig& update) {
  if (!update.enabled) return std::nullopt;
  // For example, 0 gives a 1-minute period and 30 gives a 30-minute one.
  const std::uint64_t minutes = update.check_interval_minutes == 0 ? 1 : update.check_interval_minutes;
  using Minutes = std::chrono::duration<std::uint64_t, std::ratio<60>>;
  // The largest whole number of minutes core::Duration can hold; a larger setting returns
  // Duration::max instead of overflowing in the conversion below.
  constexpr auto kLongest = std::chrono::duration_cast<Minutes>(core::Duration::max());
  if (minutes > kLongest.count()) return core::Duration::max();
  return std::chrono::duration_cast<core::Duration>(Minutes{minutes});
}

}  // namespace update
