#include "core/stall_guard.hpp"

#include <fmt/format.h>

namespace core {

namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string duration_text(Duration d) {
  const auto ms = std::chrono::round<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{:.1f} s", static_cast<double>(ms) / 1000.0);
}

std::string stall_text(const StallVerdict& verdict, const StallRules& rules) {
  switch (verdict.kind) {
    case StallKind::None:
      break;
    case StallKind::NoAnswer:
      return fmt::format("stalled: no answer for {}", duration_text(rules.first_byte));
    case StallKind::Silent:
      return fmt::format("stalled: no data for {}", duration_text(rules.window));
    case StallKind::LinkSlow:
      return fmt::format("stalled: all downloads together got under {} bytes/s for {}", rules.link_floor,
                         duration_text(rules.window));
    case StallKind::TooSlow:
      return fmt::format("stalled: {} of {} bytes after {}", verdict.received, verdict.size,
                         duration_text(verdict.taken));
  }
  return {};
}

StallGuard::StallGuard(StallRules rules) : rules_(rules) {}

StallGuard::Id StallGuard::begin(SteadyTime now) {
  std::lock_guard lock(mu_);
  sample(now);
  const Id id = next_++;
  Transfer& t = transfers_[id];
  t.waiting_since = now;
  t.last_byte = now;
  return id;
}

void StallGuard::end(Id id) {
  std::lock_guard lock(mu_);
  transfers_.erase(id);
}

void StallGuard::sent(Id id, SteadyTime now) {
  std::lock_guard lock(mu_);
  auto it = transfers_.find(id);
  if (it != transfers_.end() && !it->second.first_byte) it->second.waiting_since = now;
}

void StallGuard::received(Id id, std::uint64_t bytes, SteadyTime now) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  sample(now);
  total_ += bytes;
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  Transfer& t = it->second;
  if (!t.first_byte) t.first_byte = now;
  t.last_byte = now;
  t.received += bytes;
}

void StallGuard::expect_size(Id id, std::uint64_t size) {
  std::lock_guard lock(mu_);
  auto it = transfers_.find(id);
  if (it != transfers_.end()) it->second.size = size;
}

StallVerdict StallGuard::check(Id id, SteadyTime now) {
  std::lock_guard lock(mu_);
  sample(now);
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return {};
  const Transfer& t = it->second;

  if (!t.first_byte) {
    const Duration waited = now - t.waiting_since;
    if (rules_.first_byte > Duration::zero() && waited >= rules_.first_byte) {
      return {.kind = StallKind::NoAnswer, .silence = waited};
    }
    return {};
  }

  const Duration silence = now - t.last_byte;
  if (rules_.window > Duration::zero() && silence >= rules_.window) {
    return {.kind = StallKind::Silent, .silence = silence};
  }

  // A bound on the whole transfer from its size, so that a lone trickle ends
  // even while other transfers keep the link busy. In doubles: a size near
  // the top of the range must not wrap around.
  const Duration taken = now - *t.first_byte;
  if (t.size && t.received < *t.size && rules_.transfer_floor > 0) {
    const double allowed =
        seconds(rules_.grace) + static_cast<double>(*t.size) / static_cast<double>(rules_.transfer_floor);
    if (seconds(taken) >= allowed) {
      return {.kind = StallKind::TooSlow, .received = t.received, .size = *t.size, .taken = taken};
    }
  }

  // The link as a whole: only a transfer that has been receiving for a full
  // window is judged, so the window lies within its own life.
  if (rules_.window > Duration::zero() && rules_.link_floor > 0 && taken >= rules_.window) {
    if (auto link = link_bytes_over_window(now)) {
      const double needed = static_cast<double>(rules_.link_floor) * seconds(rules_.window);
      if (static_cast<double>(*link) < needed) return {.kind = StallKind::LinkSlow};
    }
  }
  return {};
}

// Samples of the link's running total, at most 32 per window: the oldest one
// kept is the newest at or before the window's start, so the bytes counted
// cover at least the window (up to a thirty-second more), never less.
void StallGuard::sample(SteadyTime now) {
  const Duration step = rules_.window / 32;
  if (samples_.empty() || now - samples_.back().at >= step) samples_.push_back({now, total_});
  while (samples_.size() >= 2 && samples_[1].at <= now - rules_.window) samples_.pop_front();
}

std::optional<std::uint64_t> StallGuard::link_bytes_over_window(SteadyTime now) const {
  if (samples_.empty() || samples_.front().at > now - rules_.window) return std::nullopt;
  return total_ - samples_.front().total;
}

}  // namespace core
