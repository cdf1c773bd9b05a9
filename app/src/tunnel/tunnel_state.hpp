// The tunnel's one shared record: the published status, the generation that
// tells the current session task from superseded ones, the running
// easytier-core child, the last-activity stamp, a small diagnostics memory
// and the flags that Play and the page set.
//
// Lock order: op_lock, then core_child_mu, then diagnostics_mu, then the
// status watch. None of them is held across a wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/watch.hpp"

namespace tunnel {

struct TunnelStatus {
  struct Stopped {
    std::string reason;
    bool operator==(const Stopped&) const = default;
  };
  struct Connecting {
    bool operator==(const Connecting&) const = default;
  };
  struct Reconnecting {
    std::uint32_t attempt = 0;
    std::optional<std::string> message;
    bool operator==(const Reconnecting&) const = default;
  };
  struct Ready {
    std::string nat_type;
    std::uint64_t time_to_p2p_ms = 0;
    std::string via;  // "direct" or "relay"
    std::optional<std::uint32_t> latency_ms;
    std::uint16_t local_game_port = 0;
    std::optional<std::uint16_t> local_voice_port;
    bool voice_unavailable = false;
    bool operator==(const Ready&) const = default;
  };
  struct NoDirect {
    std::string nat_type;
    std::string message;
    bool operator==(const NoDirect&) const = default;
  };
  struct Error {
    std::string message;
    // The backend refused the player's token. Not part of the page's or the
    // history's form; the Play wait reads it instead of the message.
    bool sign_in_again = false;
    bool operator==(const Error&) const = default;
  };

  using Variant = std::variant<Stopped, Connecting, Reconnecting, Ready, NoDirect, Error>;
  Variant value;

  // The status of a fresh record: nobody has asked for a tunnel yet.
  TunnelStatus() : value(Stopped{"signout"}) {}
  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  TunnelStatus(V&& v) : value(std::forward<V>(v)) {}  // NOLINT: implicit on purpose

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }

  bool operator==(const TunnelStatus&) const = default;
};

// The page's form: {"state": "stopped" | "connecting" | ..., then the fields in camelCase}.
nlohmann::ordered_json tunnel_status_to_json(const TunnelStatus& status);

// The diagnostics form: `Stopped { reason: "signout" }`, `Connecting`,
// `Reconnecting { attempt: 1, message: None }`.
std::string tunnel_status_debug_text(const TunnelStatus& status);

// The running easytier-core sidecar, as the tunnel state sees it.
class CoreChild {
 public:
  virtual ~CoreChild() = default;
  virtual std::expected<void, std::string> kill() = 0;
};

struct HistoryEntry {
  core::SystemTime at;
  std::string text;
};

inline constexpr std::size_t kTunnelHistoryCapacity = 30;

struct TunnelDiagnostics {
  std::deque<HistoryEntry> history;  // oldest first, at most kTunnelHistoryCapacity
  std::string nat_type;              // empty until the peer list names one
  std::uint32_t reconnect_attempts = 0;  // Reconnecting publications; never reset
};

struct TunnelState {
  explicit TunnelState(core::Clock& clock = core::real_clock());
  TunnelState(const TunnelState&) = delete;
  TunnelState& operator=(const TunnelState&) = delete;

  core::Clock& clock;

  core::Watch<TunnelStatus> status;
  std::atomic<std::uint64_t> generation{0};

  std::mutex core_child_mu;
  std::unique_ptr<CoreChild> core_child;

  mutable std::mutex last_activity_mu;
  core::SteadyTime last_activity;

  mutable std::mutex diagnostics_mu;
  TunnelDiagnostics diagnostics;

  // Serialises start, stop and every publication of a status.
  std::mutex op_lock;

  std::atomic<bool> game_running{false};
  std::atomic<bool> cancel_play{false};
  std::atomic<bool> verify_requested{false};

  // The local game port of the latest core start (0: none yet). A session
  // started while a game runs tries it first: the game joins that port.
  std::atomic<std::uint16_t> last_game_port{0};
};

std::shared_ptr<TunnelState> new_tunnel_state(core::Clock& clock = core::real_clock());

// Publishes a status: unless it equals the current one, records it in the
// history (counting reconnects), stores it in the watch and sends
// "tunnel-status". The caller holds op_lock. True when it was published.
bool set_tunnel_status(TunnelState& state, TunnelStatus status);

TunnelStatus tunnel_status_snapshot(const TunnelState& state);

void push_tunnel_history(TunnelState& state, std::string text);

// Keeps the last NAT type the peer list named; "" and "unknown" change nothing.
void record_nat_type(TunnelState& state, std::string_view nat_type);
// The recorded NAT type, or "unknown".
std::string tunnel_nat_type(const TunnelState& state);

// Stops the tunnel and publishes Stopped with the reason.
void tunnel_stop(TunnelState& state, std::string reason);
// Stops the tunnel on the way out; the status is left as it was.
void tunnel_shutdown(TunnelState& state);
// Kills the current core child, if any. The caller holds op_lock.
void teardown_easytier_core(TunnelState& state);

// A task's own teardown: kills the core only while the generation is still
// current, so a superseded task cannot kill its successor's core. Takes op_lock.
bool teardown_core_if_current(TunnelState& state, std::uint64_t generation);

// Stores the child as the current core when the generation is still current
// (killing one that was there); otherwise kills the new child. True when stored.
bool adopt_core_child(TunnelState& state, std::uint64_t generation, std::unique_ptr<CoreChild> child);
// Publishes only for the current generation. True when published.
bool set_status_if_current(TunnelState& state, std::uint64_t generation, TunnelStatus status);
// For the statuses that end a task: tears the core down, then publishes;
// only for the current generation. True when it did.
bool stop_with_status_if_current(TunnelState& state, std::uint64_t generation, TunnelStatus status);

void touch_tunnel_activity(TunnelState& state);
// True when the limit is not zero, no game runs, and the limit has passed since the last activity.
bool tunnel_idle_expired(const TunnelState& state, core::Duration limit);

}  // namespace tunnel
