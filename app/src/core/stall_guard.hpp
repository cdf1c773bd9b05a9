// Decides when a transfer has stalled, judging the link rather than one
// transfer: transfers that share a slow link each get a small share of it,
// and none of them is cut while the link as a whole keeps delivering.
//
// One guard serves every transfer of a client, from any thread. It never
// reads a clock: every call takes the time, so the rule runs against any
// clock the caller chooses.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"

namespace core {

struct StallRules {
  // Silence allowed before an answer's first byte, counted from the request
  // start or the last call of sent().
  Duration first_byte = std::chrono::seconds{60};
  // Silence allowed once the answer has begun; also the window over which
  // the link's rate is judged.
  Duration window = std::chrono::seconds{60};
  // Bytes per second that all transfers together must receive over the
  // window; below it, every transfer receiving for a full window is stalled.
  std::uint64_t link_floor = 1024;
  // A transfer whose size is known is stalled once it has taken `grace`
  // plus its size at this rate since its first byte.
  std::uint64_t transfer_floor = 256;
  Duration grace = std::chrono::seconds{60};
};

enum class StallKind {
  None,
  NoAnswer,   // no first byte within `first_byte`
  Silent,     // nothing received for a window after the answer began
  LinkSlow,   // the link as a whole fell under its floor for a window
  TooSlow,    // far slower than its known size needs at the transfer floor
};

struct StallVerdict {
  StallKind kind = StallKind::None;
  Duration silence{};          // NoAnswer, Silent: how long nothing came
  std::uint64_t received = 0;  // TooSlow: bytes of the answer so far
  std::uint64_t size = 0;      // TooSlow: the size it was judged by
  Duration taken{};            // TooSlow: time since its first byte

  explicit operator bool() const { return kind != StallKind::None; }
};

// What the verdict means for a player, e.g. "stalled: no data for 60 s".
std::string stall_text(const StallVerdict& verdict, const StallRules& rules);

// "60 s", "1.5 s", "300 ms".
std::string duration_text(Duration d);

class StallGuard {
 public:
  using Id = std::uint64_t;

  explicit StallGuard(StallRules rules = {});

  const StallRules& rules() const { return rules_; }

  // A transfer starts (its request is about to be sent).
  Id begin(SteadyTime now);
  void end(Id id);
  // The request went out, or sent more of its body: the wait for the answer
  // counts from here.
  void sent(Id id, SteadyTime now);
  // Bytes of the answer (head or body) arrived.
  void received(Id id, std::uint64_t bytes, SteadyTime now);
  // The size the answer is expected to have, once known.
  void expect_size(Id id, std::uint64_t size);
  // Whether the transfer is stalled now.
  StallVerdict check(Id id, SteadyTime now);

 private:
  struct Transfer {
    SteadyTime waiting_since;  // start or last byte sent, until the first byte
    std::optional<SteadyTime> first_byte;
    SteadyTime last_byte;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> size;
  };
  struct Sample {
    SteadyTime at;
    std::uint64_t total;
  };

  void sample(SteadyTime now);
  // Bytes all transfers received over the last window; none until the
  // guard has watched for a whole window.
  std::optional<std::uint64_t> link_bytes_over_window(SteadyTime now) const;

  StallRules rules_;
  std::mutex mu_;
  Id next_ = 1;
  std::unordered_map<Id, Transfer> transfers_;
  std::uint64_t total_ = 0;
  std::deque<Sample> samples_;
};

}  // namespace core
