// The self-update's shared state: the downloaded update waiting for a safe
// moment, the flag that marks an update being applied, the idle test that
// decides when that moment is, the effective release channel, and the
// update events to the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "account/sign_in_state.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "launch/game_state.hpp"
#include "platform/self_updater.hpp"
#include "provision/setup_locks.hpp"
#include "shell/config.hpp"

namespace update {

// The log target of every self-update line.
inline constexpr std::string_view kUpdaterLog = "app_lib::updater";

// The longest answer read from the update-feed and channel endpoints; the
// real ones are a few hundred bytes.
inline constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;

// What the self-updater's check offers. This module reads only the version
// and the notes; the rest goes back to the self-updater for the install.
using UpdateRecord = platform::UpdateRelease;

// A complete package, downloaded to its file and signature-checked.
struct PendingUpdate {
  UpdateRecord update;
  platform::Package package;
};

class UpdateState {
 public:
  // The pending slot is locked only to copy, take or replace, never across a wait.
  std::optional<std::string> pending_version() const;
  // A newer download replaces whatever was waiting.
  void store_pending(PendingUpdate update);
  // Empties the slot.
  std::optional<PendingUpdate> take_pending();
  // Puts a taken update back unless a newer download took the slot meanwhile.
  void return_pending(PendingUpdate update);

  // Set only by a swap from false; the winner clears it on failure, and on
  // success the process relaunches.
  std::atomic<bool> applying{false};
  bool begin_applying() { return !applying.exchange(true); }
  void end_applying() { applying.store(false); }

 private:
  mutable std::mutex pending_mu_;
  std::optional<PendingUpdate> pending_;
};

// The applying flag for one install road: taken by a swap from false, and
// cleared again when the road ends, unless the install committed (the
// process is being replaced then, and no other road may start).
class ApplyingFlag {
 public:
  explicit ApplyingFlag(UpdateState& state) : state_(state.begin_applying() ? &state : nullptr) {}
  ~ApplyingFlag() {
    if (state_) state_->end_applying();
  }
  ApplyingFlag(const ApplyingFlag&) = delete;
  ApplyingFlag& operator=(const ApplyingFlag&) = delete;
  // False when another road held the flag already.
  bool won() const { return state_ != nullptr; }
  void commit() { state_ = nullptr; }

 private:
  UpdateState* state_;
};

std::optional<std::string> pending_update_version(const UpdateState& state);

// True when no game is starting or running, no sign-in waits for the
// browser, and both setup locks are free at this moment (each taken and
// released at once, never both together). A snapshot: it reserves nothing.
bool is_idle_for_update(const launch::GameState& game, const account::SignInState& sign_in,
                        provision::SetupLocks& locks);

// The effective update channel, as "update-channel" and get_update_channel give it.
struct ChannelStatus {
  std::string channel;
  std::string feed_url;
  std::optional<std::uint64_t> last_check_at;  // Unix seconds
  bool operator==(const ChannelStatus&) const = default;
};

nlohmann::ordered_json serialize_channel_status(const ChannelStatus& status);

// The process-wide channel status, empty until the first feed resolution or
// channel change. Hold the lock only to copy or replace.
struct LockedChannelStatus {
  std::unique_lock<std::mutex> lock;
  std::optional<ChannelStatus>& value;
};
LockedChannelStatus lock_channel_status();

// A copy, or the stable channel with no feed and no check when nothing was recorded.
ChannelStatus channel_status_or_default();
// A feed resolution: replaces the whole status, unless the resolution was
// abandoned (checked under the lock, so an abandon that returned first wins).
bool record_channel_resolution(ChannelStatus status, const std::atomic<bool>* abandoned = nullptr);
// Marks a resolution abandoned so that it records nothing from here on.
void abandon_channel_resolution(std::atomic<bool>& abandoned);
// A channel change: replaces channel and feed, keeps the time of the last check.
ChannelStatus record_channel_choice(std::string channel, std::string feed_url);

// "update-status" values that carry a text.
std::string update_status_downloading(std::string_view version);  // "downloading:1.2.0"
std::string update_status_error(std::string_view message);        // "error: <message>"

// Senders; a failed send is ignored.
void emit_update_status(std::string_view status);
void emit_update_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);
void emit_update_ready(std::string_view version);
void emit_reinstall_stable(std::string_view version);
void emit_update_channel(const ChannelStatus& status);

// The period of the background check: the configured minutes, 0 counted as
// 1, capped at the longest wait the clock can express; none when updates are off.
std::optional<core::Duration> background_check_period(const shell::UpdateConfig& update);


}  // namespace update

namespace core::json {

template <>
struct Record<update::ChannelStatus> {
  using T = update::ChannelStatus;
  static constexpr std::string_view name = "struct ChannelStatus";
  static constexpr auto fields = std::make_tuple(required("channel", &T::channel), required("feedUrl", &T::feed_url),
                                                 optional("lastCheckAt", &T::last_check_at));
};

}  // namespace core::json
