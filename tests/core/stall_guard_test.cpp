// The stall guard's rule, driven by hand-made time and byte counts.
#include "core/stall_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

namespace {

using core::StallGuard;
using core::StallKind;
using core::StallRules;
using core::SteadyTime;
using namespace std::chrono_literals;

const SteadyTime kStart{std::chrono::hours{1000}};

SteadyTime at(core::Duration d) { return kStart + d; }

// ---------------------------------------------------------------------------
// Many transfers sharing a slow link, as a game install runs them: none is
// ever cut. The link's bytes go to the transfers by fixed, uneven weights
// (the slowest gets under a quarter of an even share), and each transfer
// gets its share in bursts up to 20 s apart, as TCP hands it out. A finished
// file makes room for the next one on the same slot.

struct Sharing {
  const char* name;
  int transfers;
  std::uint64_t link_bytes_per_s;
  int weight_spread;  // weights 1..spread
};

TEST(StallGuard, TransfersSharingASlowLinkAreNeverCut) {
  const std::vector<Sharing> cases = {
      {"32 transfers on 512 kbit/s", 32, 64'000, 8},
      {"17 transfers on 512 kbit/s", 17, 64'000, 8},
      {"32 transfers on 768 kbit/s", 32, 96'000, 8},
      {"16 transfers on 256 kbit/s", 16, 32'000, 4},
  };
  // Asset objects, libraries, the client jar and the runtime archive.
  const std::vector<std::uint64_t> sizes = {3'059, 160'000, 1'200'000, 6'300'000, 16'800'000, 48'000};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallGuard guard;
    struct Slot {
      StallGuard::Id id;
      std::uint64_t size;
      std::uint64_t got = 0;
      double owed = 0;
      int weight;
      int burst_every;  // seconds
      std::size_t next_file;
    };
    std::vector<Slot> slots;
    int weight_sum = 0;
    for (int i = 0; i < c.transfers; ++i) {
      const int weight = 1 + i % c.weight_spread;
      weight_sum += weight;
      const std::size_t file = static_cast<std::size_t>(i) % sizes.size();
      slots.push_back({guard.begin(kStart), sizes[file], 0, 0, weight, 1 + (i * 7) % 20, file + 1});
    }
    int files_done = 0;
    for (int second = 1; second <= 3 * 3600; ++second) {
      const SteadyTime now = at(std::chrono::seconds{second});
      for (auto& s : slots) {
        s.owed += static_cast<double>(c.link_bytes_per_s) * s.weight / weight_sum;
        if (second % s.burst_every == 0 && s.owed >= 1) {
          const auto bytes = std::min<std::uint64_t>(static_cast<std::uint64_t>(s.owed), s.size - s.got);
          s.owed -= static_cast<double>(bytes);
          guard.received(s.id, bytes, now);
          if (s.got == 0) guard.expect_size(s.id, s.size);
          s.got += bytes;
        }
        if (auto v = guard.check(s.id, now)) {
          FAIL() << fmt::format("cut at {} s: {}", second, core::stall_text(v, guard.rules()));
        }
        if (s.got == s.size) {
          guard.end(s.id);
          ++files_done;
          s = {guard.begin(now), sizes[s.next_file % sizes.size()], 0, 0, s.weight, s.burst_every, s.next_file + 1};
        }
      }
    }
    EXPECT_GT(files_done, c.transfers);  // the files did move
  }
}

// ---------------------------------------------------------------------------
// One watched transfer, beside a neighbour that keeps the link busy or not:
// it ends with the expected verdict at the expected moment, not before.

struct Lone {
  const char* name;
  std::optional<core::Duration> first_byte_at = std::nullopt;  // none: the server never answers
  std::uint64_t bytes_per_s = 0;                               // after the first byte
  std::optional<core::Duration> stops_at = std::nullopt;       // receives nothing from then on
  std::optional<std::uint64_t> size = std::nullopt;
  std::optional<core::Duration> uploads_until = std::nullopt;  // the request sends bytes until then
  std::uint64_t neighbour_bytes_per_s = 0;
  StallKind kind = StallKind::None;
  std::optional<core::Duration> cut_at = std::nullopt;  // none: never cut within the run
};

TEST(StallGuard, ALoneTransferEndsWithinItsBound) {
  const std::vector<Lone> cases = {
      {.name = "silent server", .kind = StallKind::NoAnswer, .cut_at = 60s},
      {.name = "silent server beside a busy link", .neighbour_bytes_per_s = 64'000, .kind = StallKind::NoAnswer,
       .cut_at = 60s},
      {.name = "upload, then a silent server", .uploads_until = 50s, .kind = StallKind::NoAnswer, .cut_at = 110s},
      {.name = "first byte at 59 s, then full speed", .first_byte_at = 59s, .bytes_per_s = 64'000,
       .kind = StallKind::None},
      {.name = "silent after some bytes while others flow", .first_byte_at = 1s, .bytes_per_s = 2'000,
       .stops_at = 30s, .neighbour_bytes_per_s = 60'000, .kind = StallKind::Silent, .cut_at = 89'900ms},
      // 60 s of grace plus 20,000 bytes at 256 bytes/s (78.125 s), from the first byte.
      {.name = "trickle of known size beside a busy link", .first_byte_at = 1s, .bytes_per_s = 100, .size = 20'000,
       .neighbour_bytes_per_s = 64'000, .kind = StallKind::TooSlow, .cut_at = 139'125ms},
      {.name = "slow share of known size beside a busy link", .first_byte_at = 1s, .bytes_per_s = 400,
       .size = 6'300'000, .neighbour_bytes_per_s = 64'000, .kind = StallKind::None},
      // The link as a whole under 1 KiB/s for a window after the first byte.
      {.name = "trickle of unknown size on an idle link", .first_byte_at = 500ms, .bytes_per_s = 500,
       .kind = StallKind::LinkSlow, .cut_at = 60'500ms},
      {.name = "1.2 KB/s alone, unknown size", .first_byte_at = 500ms, .bytes_per_s = 1'200,
       .kind = StallKind::None},
  };
  constexpr auto kStep = 100ms;
  constexpr auto kRun = 3h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallGuard guard;
    const auto id = guard.begin(kStart);
    const auto neighbour = guard.begin(kStart);
    guard.received(neighbour, 1, kStart);
    bool size_told = false;
    std::optional<core::Duration> cut;
    StallKind kind = StallKind::None;
    double owed = 0;
    for (auto t = kStep; t <= kRun && !cut; t += kStep) {
      const SteadyTime now = at(t);
      guard.received(neighbour, c.neighbour_bytes_per_s / 10, now);
      if (c.uploads_until && t <= *c.uploads_until) guard.sent(id, now);
      const bool flowing = c.first_byte_at && t >= *c.first_byte_at && (!c.stops_at || t < *c.stops_at);
      if (flowing) {
        owed += static_cast<double>(c.bytes_per_s) / 10;
        const auto bytes = static_cast<std::uint64_t>(owed);
        owed -= static_cast<double>(bytes);
        // The head: the first byte arrives at its moment, whatever the rate.
        guard.received(id, std::max<std::uint64_t>(bytes, size_told ? 0 : 1), now);
        if (c.size && !size_told) guard.expect_size(id, *c.size);
        size_told = true;
      }
      if (auto v = guard.check(id, now)) {
        cut = t;
        kind = v.kind;
      }
    }
    EXPECT_EQ(kind, c.kind);
    if (!c.cut_at) {
      EXPECT_FALSE(cut) << "cut at " << core::duration_text(*cut);
      continue;
    }
    ASSERT_TRUE(cut);
    EXPECT_GE(*cut, *c.cut_at);
    EXPECT_LE(*cut, *c.cut_at + 2s);  // the link is sampled at a thirty-second of the window
  }
}

// A transfer that has ended is forgotten; its bytes still count for the link.
TEST(StallGuard, EndedTransfersAreForgottenButTheirBytesCount) {
  StallGuard guard;
  const auto fast = guard.begin(kStart);
  const auto slow = guard.begin(kStart);
  guard.received(slow, 10, at(1s));
  guard.received(fast, 200'000, at(30s));
  guard.end(fast);
  EXPECT_FALSE(guard.check(fast, at(31s)));
  // 200,010 bytes over the last minute: the link delivered.
  for (auto t = 2s; t <= 59s; t += 1s) guard.received(slow, 10, at(t));
  EXPECT_FALSE(guard.check(slow, at(61s)));
  // A minute later the link has moved 600 bytes: under its floor.
  for (auto t = 60s; t <= 120s; t += 1s) guard.received(slow, 10, at(t));
  EXPECT_EQ(guard.check(slow, at(121s)).kind, StallKind::LinkSlow);
}

TEST(StallGuard, VerdictsSayWhatHappened) {
  const StallRules rules;
  struct Case {
    core::StallVerdict verdict;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.kind = StallKind::NoAnswer}, "stalled: no answer for 60 s"},
      {{.kind = StallKind::Silent}, "stalled: no data for 60 s"},
      {{.kind = StallKind::LinkSlow}, "stalled: all downloads together got under 1024 bytes/s for 60 s"},
      {{.kind = StallKind::TooSlow, .received = 3'000, .size = 20'000, .taken = 139'125ms},
       "stalled: 3000 of 20000 bytes after 139.1 s"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::stall_text(c.verdict, rules), c.text);
  StallRules short_rules;
  short_rules.window = 300ms;
  EXPECT_EQ(core::stall_text({.kind = StallKind::Silent}, short_rules), "stalled: no data for 300 ms");
}

}  // namespace
